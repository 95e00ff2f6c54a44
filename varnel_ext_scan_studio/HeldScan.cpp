/*
 * Keeps the unsaved set, the file-by-orientation map and the exported-variable list consistent
 * after Save writes a record to a file or to a workspace variable.
 */
#include "varnel_ext_scan_studio/HeldScan.h"

#include <algorithm>

namespace scan_studio {

// The record is matched by pointer identity, not by content.
std::string BoundaryStore::keyOf(const varnel::CurveRecordPtr& record) const {
  if (records)
    for (const auto& [key, held] : *records)
      if (held == record) return key;
  return {};
}

bool BoundaryStore::exportedKey(const std::string& key) const {
  return std::any_of(exportedAs.begin(), exportedAs.end(), [&](const ExportedEdits& e) { return e.key == key; });
}

void HeldScan::filed(const std::string& key, const QString& file) {
  for (auto it = store.savedTo.begin(); it != store.savedTo.end();) {
    // Example: "A" was saved to f and "B" is now saved to f. A's entry is dropped and A becomes
    // unsaved again.
    if (it->first != key && it->second == file) {
      store.unsaved.add(it->first);
      it = store.savedTo.erase(it);
    } else {
      ++it;
    }
  }
  // The file now holds this orientation's edits, so its variables leave both export lists.
  std::erase_if(store.exportedAs, [&](const ExportedEdits& e) {
    if (e.key != key) return false;
    unfiledExports.removeAll(e.variable);
    return true;
  });
  store.unsaved.remove(key);
  store.savedTo[key] = file;
}

void HeldScan::exported(const QString& name, const std::string& key) {
  // This is read before the matching entries are erased, because erasing them changes what
  // exportedKey reports.
  const bool unfiled = store.unfiled(key);
  std::vector<std::string> overwritten;
  std::erase_if(store.exportedAs, [&](const ExportedEdits& e) {
    if (e.variable != name) return false;
    if (e.key != key) overwritten.push_back(e.key);
    return true;
  });
  for (const std::string& other : overwritten)
    if (!store.exportedKey(other)) store.unsaved.add(other);
  unfiledExports.removeAll(name);
  // Without unfiled edits the variable holds nothing that no file holds, so it is not tracked.
  if (unfiled) {
    unfiledExports << name;
    store.exportedAs.push_back({name, key});
  }
  store.unsaved.remove(key);
}

}  // namespace scan_studio
