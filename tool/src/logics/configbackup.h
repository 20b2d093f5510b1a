// Export and import of the configuration backup file for the backup page: the file dialogs,
// the fresh reads before an export, the whole-file check and the confirmation before an import.
// The file's layout and checks are the rules layer's (qhcrules/backupfile.h).
#pragma once

#include <QString>
#include <functional>

namespace qhc::rules {
struct BackupContent;
}

class CConfigBackup {
 public:
  static CConfigBackup* Instance();

  // Asks for a file, reads every setting fresh from the device and writes the file at once.
  // Returns once the file is chosen and the reads are asked for; `done` runs on the UI thread
  // when the export ended (written, failed with its message shown, or cancelled). A second call
  // while one runs is ignored.
  void Export(std::function<void()> done = {});
  // Asks for a file, checks it whole, asks for confirmation and sends it to the device.
  // Returns when the sends are out, the file was refused or the user cancelled; for an old
  // device whose work-mode table has not come in by the confirmation, the sends go when it does.
  void Import();
  // An export is waiting for the device's answers.
  bool Exporting() const;

 private:
  class CAnswerWait;

  CConfigBackup();
  // Writes what the reads brought into the caches; false when nothing usable was written.
  bool WriteExport(const QString& path);
  void EndExport();
  // Sends the checked file; `tableRead`: the old table's unstored bytes could be read.
  void SendImport(const qhc::rules::BackupContent& content, bool tableRead);

  CAnswerWait* m_wait;                // lives as long as the object (the process)
  std::function<void()> m_exportDone;  // set while an export runs
};
