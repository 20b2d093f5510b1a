// What the tool decides from a device's identity: port, generation, model variant.
#pragma once

#include "qhclib/protocol.h"
#include "qhcsearch/search.h"

namespace qhc::rules {

constexpr u16 kDevicePort = 8000;

// Devices whose software version sorts after this text speak the new work-mode format.
constexpr const char* kLastOldFormatVersion = QHC_NEW_WORKMODE_VERSION;
bool UsesNewWorkModeFormat(const char* version);
// By the version of the search record where it has one, else by the board's version; either
// may be null; with neither the device is taken for the old format.
bool UsesNewWorkModeFormat(const TDevSearchInfo* found, const TQH250BrdInfo* board);

enum class ModelVariant { QH250, QH250L, OldQH250 };
// New format: hardware type 0 is the -L model; old format: 1374 is, anything else old QH250.
ModelVariant ModelFromHardType(bool newFormat, u16 hardType);
// Before the board information arrives the model name of the search record decides.
ModelVariant ModelFromName(const char* modelName, size_t size);
// Whether the device reports current and energy (not the new -L model).
bool MeasuresPower(bool newFormat, u16 hardType);

}  // namespace qhc::rules
