#include "qhccli/workmode_report.h"

#include "qhcrules/workmode.h"

namespace qhc::cli {

namespace {

// Result byte values: 2 = done (the relay on), 1 = not done (the relay off).
constexpr int kDone = 2;
constexpr int kNotDone = 1;

struct ResultText {
  const char* field;  // the byte's name in the JSON form of the record
  const char* done;
  const char* notDone;
};

// In the record's byte order; the texts name the outputs as the send box labels them.
constexpr ResultText kResults[] = {
    {"ACFlag", "AC on", "AC off"},
    {"SwFlag", "switch sent", "switch not sent"},
    {"Uart0Send", "COM1 sent", "COM1 not sent"},
    {"Uart0Feedback", "COM1 feedback matched", "COM1 feedback not matched"},
    {"Uart1Send", "COM2 sent", "COM2 not sent"},
    {"Uart1Feedback", "COM2 feedback matched", "COM2 feedback not matched"},
    {"Uart2Send", "COM3 sent", "COM3 not sent"},
    {"Uart2Feedback", "COM3 feedback matched", "COM3 feedback not matched"},
    {"IrSend1", "IR SENT1 sent", "IR SENT1 not sent"},
    {"IrSend2", "IR SENT2 sent", "IR SENT2 not sent"},
};

const char* Kind(const TQH250SigleMode& report) {
  return report.ModeOperate == rules::kModeFinalReport ? "final" : "intermediate";
}

}  // namespace

std::string WorkModeReportText(const TQH250SigleMode& report) {
  const Json record = ToJson(report);
  std::string states;
  for (const ResultText& r : kResults) {
    const int value = record.at(r.field).get<int>();
    if (value != kDone && value != kNotDone) continue;
    states += (states.empty() ? "" : ", ") + std::string(value == kDone ? r.done : r.notDone);
  }
  return std::string(Kind(report)) + ": " + (states.empty() ? "no outputs used" : states);
}

Json WorkModeReportJson(const TQH250SigleMode& report) {
  const Json record = ToJson(report);
  Json out = Json::object();
  out["report"] = Kind(report);
  out["ModeOperate"] = record.at("ModeOperate");
  for (const ResultText& r : kResults) out[r.field] = record.at(r.field);
  return out;
}

}  // namespace qhc::cli
