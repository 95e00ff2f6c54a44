/*
 * Reads OCT, OCTA and boundary data for the main window without any widgets. readVolume and
 * readCurveRecord first ask userLoader whether the settings name a user loader function. If they
 * do, they call it through callLoader and check what it returns. If not, readByExtension
 * dispatches by extension over reader tables built once from VolumeReaders.h, and each read runs
 * through BackgroundRead. groupFileKind classifies a dropped .mat or .vrn file, and findCompanions
 * looks up OCTA and boundary files beside an OCT file through FolderNames. Failures are wrapped
 * with std::throw_with_nested, and isCancelled and errorText walk that nesting.
 */
#include "varnel_ext_scan_studio/DataIntake.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "varnel_ext_scan_studio/BackgroundRead.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"
#include "varnel_ext_scan_studio/VolumeReaders.h"

namespace scan_studio::intake {

using varnel::FileIO;

namespace {

std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdString()); }

// Moves the array into the shared pointer-to-const form that NdArrayPtr callers hold.
varnel::NdArrayPtr shared(varnel::NdArray array) { return std::make_shared<const varnel::NdArray>(std::move(array)); }

// Pairs a kind's name for messages with a pointer to the DataLoaderSettings member holding its
// loader choice, so userLoader reads the right member in one expression.
struct KindInfo {
  const char* name;  // in messages
  LoaderChoice DataLoaderSettings::*choice;
};

KindInfo info(DataKind kind) {
  switch (kind) {
    case DataKind::OCT: return {"OCT", &DataLoaderSettings::oct_loader};
    case DataKind::OCTA: return {"OCTA", &DataLoaderSettings::octa_loader};
    case DataKind::Seg: return {"boundary", &DataLoaderSettings::seg_loader};
  }
  // Reached only for a value outside the three enumerators, since every case returns.
  throw std::logic_error("unknown data kind");
}

// The user's loader function chosen for the kind, or null for the built-in reader.
const varnel::LoaderFunction* userLoader(DataKind kind, const std::optional<DataLoaderSettings>& settings,
                                         std::string& label) {
  // Having no settings at all picks the built-in reader, the same as the "default" module.
  if (!settings) return nullptr;
  const LoaderChoice& choice = (*settings).*(info(kind).choice);
  if (choice.module == "default") return nullptr;
  // label is filled before the lookup so that both the "is not loaded" error and the caller's
  // later messages name the function, as in "The OCT loader function m.f".
  label = std::string("The ") + info(kind).name + " loader function " + choice.module + "." + choice.function;
  // Looks up the module by name, then the function inside it; a function object that is found but
  // empty counts as not loaded.
  if (const auto* functions = varnel::findNamed(settings->loaded_functions, choice.module))
    if (const auto* function = varnel::findNamed(*functions, choice.function); function && *function) return function;
  throw std::runtime_error(label + " is not loaded");
}

varnel::Value callLoader(const varnel::LoaderFunction& loader, const std::string& label, const QString& path) {
  try {
    // Any std::exception from the loader is nested under a message naming the function and the
    // path, so errorText and isCancelled still reach the original.
    return loader(path.toStdString());
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error(label + " failed on \"" + path.toStdString() + "\""));
  }
}

std::string describe(const varnel::Value& value) {
  // Describes a non-array by its kind name and an array by its dtype and shape, each with an
  // article, to fill "gave ..." and "is ..." messages.
  if (!value.isArray()) return varnel::withArticle(varnel::Value::kindName(value.kind()));
  const auto& a = value.asArray();
  return varnel::withArticle(varnel::dtypeName(a.dtype()) + " array of shape " + varnel::shapeText(a.shape()));
}

// Extension tables (VolumeReaders.h): the first equal extension decides.
template <class Result>
using Reader = std::function<Result(const std::filesystem::path&)>;

// problem, when given, learns why a named file gave nothing.
template <class Result>
Result readByExtension(const QString& filePath, const std::vector<std::pair<const char*, Reader<Result>>>& table,
                       std::string* problem = nullptr) {
  // A missing path or a folder gives none. The problem is set only when a non-empty path was
  // named, so an empty field reports nothing.
  if (!QFileInfo(filePath).isFile()) {
    if (problem && !filePath.isEmpty()) *problem = "\"" + filePath.toStdString() + "\" is no file";
    return nullptr;
  }
  const auto path = fsPath(filePath);
  const std::string extension = FileIO::extension(path);
  std::string readable;
  for (const auto& [ext, reader] : table) {
    // The first entry with an equal extension decides. A null reader there means the role knows
    // the type but cannot read it, which is reported as "no reader".
    if (extension == ext) {
      if (!reader && problem) *problem = "\"" + filePath.toStdString() + "\": no reader for " + extension + " files";
      // The reader and path are captured by value so the work handed to BackgroundRead does not
      // depend on this frame.
      return reader ? BackgroundRead::read<Result>(filePath, [reader, path] { return reader(path); }) : nullptr;
    }
    // Once nothing matches, readable lists every extension that has a reader, in table order, for
    // the message.
    if (reader) readable += (readable.empty() ? "" : ", ") + std::string(ext);
  }
  // With only ".mat" readable, "a/b.txt" gives "a/b.txt: unsupported file type .txt; readable:
  // .mat".
  const std::string reason = filePath.toStdString() + ": unsupported file type " +
                             (extension.empty() ? std::string("(no extension)") : extension) + "; readable: " + readable;
  qCWarning(lcScanStudio, "%s", reason.c_str());
  if (problem) *problem = reason;
  return nullptr;
}

}  // namespace

std::optional<std::string> volumeProblem(const varnel::NdArray& a) {
  // Bool arrays and any rank other than 3 are refused first. After that, a 3-D array without
  // elements, such as shape (0, 16, 11), is refused.
  if (a.dtype() == varnel::DType::Bool || a.ndim() != 3)
    return "is " + describe(a) + ", not a 3-D volume (frames, rows, columns)";
  if (a.empty()) return "is a volume of shape " + varnel::shapeText(a.shape()) + " without voxels";
  return std::nullopt;
}

namespace {

// The window's table of a role, each reader giving the volume it read.
const std::vector<std::pair<const char*, Reader<varnel::NdArrayPtr>>>& volumeTable(readers::VolumeRole role) {
  // Builds a role's table from readers::volumeTypes, wrapping each reader so its array comes back
  // shared. A type without a reader keeps a null entry, which readByExtension reports.
  const auto make = [](readers::VolumeRole r) {
    std::vector<std::pair<const char*, Reader<varnel::NdArrayPtr>>> table;
    for (const readers::VolumeType& type : readers::volumeTypes(r))
      table.emplace_back(type.extension, type.read ? Reader<varnel::NdArrayPtr>([read = type.read](const auto& p) {
                                             return shared(read(p));
                                           })
                                                     : nullptr);
    return table;
  };
  // Both tables are built on the first call, whatever role it asks for, and are kept for later
  // calls.
  static const auto oct = make(readers::VolumeRole::OCT);
  static const auto octa = make(readers::VolumeRole::OCTA);
  // Any role other than OCTA gets the OCT table.
  return role == readers::VolumeRole::OCTA ? octa : oct;
}

varnel::NdArrayPtr readOCTFile(const QString& filePath, std::string* problem) {
  return readByExtension(filePath, volumeTable(readers::VolumeRole::OCT), problem);
}

varnel::NdArrayPtr readOCTAFile(const QString& filePath, std::string* problem) {
  return readByExtension(filePath, volumeTable(readers::VolumeRole::OCTA), problem);
}

}  // namespace

// These pass no problem string, so a missing file or an unsupported type simply gives null.
varnel::NdArrayPtr loadOCTFile(const QString& filePath) { return readOCTFile(filePath, nullptr); }
varnel::NdArrayPtr loadOCTAFile(const QString& filePath) { return readOCTAFile(filePath, nullptr); }

namespace {

// The built-in boundary readers; a reader's error reaches the caller.
varnel::CurveRecordPtr readCurveFile(const QString& filePath, std::string* problem = nullptr) {
  // Curve readers already return CurveRecordPtr, so entries are taken as they are, including null
  // readers.
  static const auto table = [] {
    std::vector<std::pair<const char*, Reader<varnel::CurveRecordPtr>>> made;
    for (const readers::CurveType& type : readers::curveTypes()) made.emplace_back(type.extension, type.read);
    return made;
  }();
  return readByExtension(filePath, table, problem);
}

void logCurveFileError(const std::exception& e) {
  qCCritical(lcScanStudio, "Error loading curve file: %s", qUtf8Printable(errorText(e)));
}

}  // namespace

varnel::CurveRecordPtr loadCurveFile(const QString& filePath) {
  // Unlike the volume loaders, any reader error is logged with its nested messages and turned into
  // null. A cancelled read is included here, because it is caught as a std::exception.
  try {
    return readCurveFile(filePath);
  } catch (const std::exception& e) {
    logCurveFileError(e);
    return nullptr;
  }
}

varnel::NdArrayPtr readVolume(DataKind kind, const std::optional<DataLoaderSettings>& settings, const QString& path,
                              varnel::MatVolumeChoice* choice, QString* problem) {
  // Checked before userLoader, so an empty field neither calls a function nor raises a "not
  // loaded" error.
  if (path.isEmpty()) return nullptr;  // an empty field names nothing, for a user loader too
  std::string label;
  // userLoader throws when the chosen function is missing, and that error leaves readVolume
  // unwrapped.
  if (const varnel::LoaderFunction* loader = userLoader(kind, settings, label)) {
    const varnel::Value result = callLoader(*loader, label, path);
    if (result.isNone()) {
      // No error, but the status names the role the scan goes without, and why.
      if (problem) *problem = QString::fromStdString(label + " gave None for \"" + path.toStdString() + "\"");
      return nullptr;
    }
    // These checks run outside callLoader, so their errors carry no nested exception.
    if (!result.isArray()) throw std::runtime_error(label + " gave " + describe(result) + ", not a 3-D volume");
    if (const auto issue = volumeProblem(result.asArray())) throw std::runtime_error(label + " gave data that " + *issue);
    return shared(result.asArray());
  }
  varnel::NdArrayPtr volume;
  std::string unread;
  try {
    const auto file = fsPath(path);
    // The .mat road is taken only when there is a choice to fill and the file exists. Otherwise a
    // .mat goes through the extension table like any other type.
    if (choice && FileIO::extension(file) == ".mat" && QFileInfo(path).isFile()) {
      // Read into the worker's own choice: a read left running outlives the caller's.
      std::tie(volume, *choice) = BackgroundRead::read<std::pair<varnel::NdArrayPtr, varnel::MatVolumeChoice>>(
          path, [file, octa = kind == DataKind::OCTA] {
            varnel::MatVolumeChoice taken;
            varnel::NdArrayPtr read =
                shared(octa ? FileIO::read_mat_octa_file(file, taken) : FileIO::read_mat_oct_file(file, taken));
            return std::pair(std::move(read), std::move(taken));
          });
    } else {
      volume = kind == DataKind::OCTA ? readOCTAFile(path, &unread) : readOCTFile(path, &unread);
    }
    // problem is overwritten even when unread is empty, so a reason left over from an earlier call
    // does not survive a successful read.
    if (problem) *problem = QString::fromStdString(unread);
  } catch (const varnel::ReadCancelled&) {
    throw;
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error(std::string("Cannot read the ") + info(kind).name + " file"));
  }
  // This check sits after the try block, so its error is not nested under "Cannot read".
  if (volume)
    if (const auto issue = volumeProblem(*volume))
      throw std::runtime_error(std::string("The ") + info(kind).name + " file \"" + path.toStdString() + "\" " + *issue);
  return volume;
}

QString pickedVariableNote(DataKind kind, const varnel::MatVolumeChoice& choice) {
  // With fewer than two candidates there was nothing to choose, so there is no note. The count
  // gets its own arg call because the multi-argument arg takes strings only.
  if (choice.candidates < 2) return {};
  return QStringLiteral("%1: variable \"%2\", one of %3 images or volumes in the file")
      .arg(QLatin1String(info(kind).name), QString::fromStdString(choice.variable))
      .arg(choice.candidates);
}

QString groupFileKind(const QString& path) {
  const std::string extension = FileIO::extension(fsPath(path));
  // Anything other than an existing .mat or .vrn file gives the empty kind without the file being
  // opened.
  if ((extension != ".mat" && extension != ".vrn") || !QFileInfo(path).isFile()) return {};
  try {
    // A boundary file holds the record at its top, or under "curve" alone.
    if (extension == ".vrn") {
      const varnel::Value content =
          BackgroundRead::read<varnel::Value>(path, [file = fsPath(path)] { return FileIO::read_vrn_file(file); });
      // A .vrn file whose top is not a dictionary is read as one file of its kind.
      if (!content.isDict()) return {};
      const varnel::Dict& top = content.asDict();
      // For example, keys "curves" and "image" make a record, and "curve" alone makes a record.
      // "curve" together with "oct" makes a group.
      const bool record = top.contains("curves") || (top.size() == 1 && top.contains("curve"));
      return record ? QString() : QStringLiteral("group");
    }
    // The headers alone: a volume's data is read once, by its own road.
    const auto variables = BackgroundRead::read<std::vector<varnel::MatVariableInfo>>(
        path, [file = fsPath(path)] { return FileIO::read_mat_variable_info(file); });
    const auto named = [&](const char* name) {
      return std::any_of(variables.begin(), variables.end(), [&](const auto& v) { return v.name == name; });
    };
    // A record in a .mat file gives "seg", whereas a record in a .vrn file gives the empty kind.
    if (named("curves") || (variables.size() == 1 && named("curve"))) return QStringLiteral("seg");
    const auto images = std::count_if(variables.begin(), variables.end(), [](const auto& v) { return v.isImageOrVolume; });
    const bool nested = std::any_of(variables.begin(), variables.end(), [](const auto& v) { return v.isStruct; });
    // For example, two image variables, or a single struct, make a group; one image variable alone
    // stays a plain volume file.
    return nested || images > 1 ? QStringLiteral("group") : QString();
  } catch (const varnel::ReadCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Any other read error is only logged, and the kind falls back to empty, leaving the file's
    // own reader to report it.
    qCInfo(lcScanStudio, "%s is read as one file of its kind: %s", qUtf8Printable(path), qUtf8Printable(errorText(e)));
    return {};
  }
}

CurveReading readCurveRecord(const std::optional<DataLoaderSettings>& settings, const QString& path,
                             const VolumeShape& volumeSize) {
  CurveReading reading;
  // An empty path gives no record and an empty problem, and no function is called.
  if (path.isEmpty()) return reading;
  std::string label;
  if (const varnel::LoaderFunction* loader = userLoader(DataKind::Seg, settings, label)) {
    const varnel::Value result = callLoader(*loader, label, path);
    if (result.isNone()) {
      reading.problem = QString::fromStdString(label + " gave None for \"" + path.toStdString() + "\"");
      return reading;
    }
    try {
      reading.record = curveRecordFromValue(result, volumeSize);
    } catch (const std::invalid_argument& e) {
      reading.problem = QString::fromStdString(label + " gave no usable curve record: ") + errorText(e);
      qCWarning(lcScanStudio, "%s", qUtf8Printable(reading.problem));
    }
    return reading;
  }
  try {
    std::string unread;
    reading.record = readCurveFile(path, &unread);
    // unread is set only when a named path gave nothing, so problem stays empty after a successful
    // read.
    if (!unread.empty()) reading.problem = QString::fromStdString(unread);
  } catch (const varnel::ReadCancelled&) {
    throw;
  } catch (const std::exception& e) {
    logCurveFileError(e);
    reading.problem = QStringLiteral("the boundary file could not be read: ") + errorText(e);
  }
  // The user-loader road already completed the size inside curveRecordFromValue; this does the
  // same for the built-in reader's record.
  if (reading.record) reading.record->completeVolumeSize(volumeSize);
  return reading;
}

varnel::CurveRecordPtr curveRecordFromValue(const varnel::Value& value, const VolumeShape& volumeSize) {
  const varnel::Value& record = varnel::unwrapCurveRecord(value);
  if (!varnel::DataProcessing::validate_curve(record))
    throw std::invalid_argument(describe(record) + " that is not a curve record");
  auto read = std::make_shared<varnel::CurveRecord>(varnel::CurveRecord::fromValue(record));
  read->completeVolumeSize(volumeSize);
  return read;
}

QString recordMisfit(const varnel::CurveRecord& record, const VolumeShape& shape) {
  const auto text = [](const varnel::Shape& s) { return QString::fromStdString(varnel::shapeText(s)); };
  const VolumeShape& size = record.volume_size;
  // The size is compared first, and a mismatch is reported without looking at the curves. For
  // example, a record sized (3, 16, 11) against shape (3, 16, 12) fails here.
  if (size != shape) return QStringLiteral("boundaries of volume size %1").arg(text({size[0], size[1], size[2]}));
  AxisOrder order;
  try {
    order = parseAxisOrder(QString::fromStdString(record.permute));
  } catch (const std::invalid_argument&) {
    // An axis order that does not parse means the record is never drawn, so no misfit is reported.
    return {};  // shown in no orientation, so never drawn over a volume
  }
  // Each curve must span axes order[0] and order[2] of the shape. With order (0, 1, 2) and shape
  // (3, 10, 11), every curve must be (3, 11).
  const varnel::Shape spanned{shape[static_cast<std::size_t>(order[0])], shape[static_cast<std::size_t>(order[2])]};
  // The first layer met in record.curves that differs is the one named.
  for (const auto& [name, curve] : record.curves)
    if (curve.shape() != spanned)
      return QStringLiteral("boundaries whose layer %1 is of shape %2, not %3,")
          .arg(QString::fromStdString(name), text(curve.shape()), text(spanned));
  return {};
}

namespace {

// The files of a folder by their names in lower case: endings compare as the
// drop classification compares them, so EYE.FOCT finds EYE.SSADA and EYE.json.
class FolderNames {
 public:
  explicit FolderNames(const QString& folder) : dir_(folder) {
    // Of names that differ only in case, the first in name order (find prefers the exact spelling).
    for (const QString& name : dir_.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
      names_.try_emplace(name.toLower(), name);
  }
  // The file named like candidate in any letter case, the exact spelling first; empty for none.
  QString find(const QString& candidate) const {
    // A candidate that exists exactly as spelled wins before any case-folded lookup.
    if (QFileInfo(candidate).isFile()) return candidate;
    const auto it = names_.find(QFileInfo(candidate).fileName().toLower());
    // The mapped name is checked again, since the file may have gone after the folder was listed.
    return it == names_.end() || !QFileInfo(dir_.filePath(it->second)).isFile() ? QString() : dir_.filePath(it->second);
  }

 private:
  QDir dir_;
  std::map<QString, QString> names_;
};

}  // namespace

Companions findCompanions(const QString& octPath, const std::vector<std::pair<QString, QString>>& pairs,
                          const QStringList& segEndings) {
  // The folder is listed once per call and serves every candidate lookup.
  const FolderNames folder(QFileInfo(octPath).path());
  // The OCT file itself is never offered again as its OCTA or boundary file.
  const auto usable = [&](const QString& candidate) {
    const QString found = folder.find(candidate);
    // The comparison is between QFileInfo objects, not between the path texts.
    return found.isEmpty() || QFileInfo(found) == QFileInfo(octPath) ? QString() : found;
  };
  const auto endsWith = [&](const QString& ending) { return octPath.endsWith(ending, Qt::CaseInsensitive); };
  Companions found;
  QString octEnding;
  // The fallback OCT ending is the longest pair key the path ends with. It is used for the
  // boundary stem when no OCTA companion is found; for example, "eye_a.foct" with keys ".foct" and
  // "_a.foct" takes "_a.foct".
  for (const auto& pair : pairs)
    if (endsWith(pair.first) && pair.first.size() > octEnding.size()) octEnding = pair.first;
  // Pairs are tried in list order. The first whose companion exists sets the OCTA file and
  // replaces the fallback ending, even when that ending is shorter.
  for (const auto& [ending, companionEnding] : pairs) {
    if (!endsWith(ending)) continue;
    const QString candidate = usable(octPath.chopped(ending.size()) + companionEnding);
    if (candidate.isEmpty()) continue;
    found.octa = candidate;
    octEnding = ending;
    break;
  }

  // When no key matches, octEnding is empty and the stem is the whole path, so boundary endings
  // are appended to the full name.
  const QString stem = octPath.chopped(octEnding.size());
  std::vector<std::pair<QString, QDateTime>> segFiles;
  for (const QString& ending : segEndings)
    if (const QString candidate = usable(stem + ending); !candidate.isEmpty())
      segFiles.emplace_back(candidate, QFileInfo(candidate).lastModified());
  // Sorts newest first; the stable sort keeps segEndings order among files with equal times.
  std::stable_sort(segFiles.begin(), segFiles.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!segFiles.empty()) found.seg = segFiles.front().first;
  for (std::size_t i = 1; i < segFiles.size(); ++i) found.segPassedOver << segFiles[i].first;
  return found;
}

QString defaultSaveName(const QString& octPath, const QString& octaPath) {
  const QString& source = !octPath.isEmpty() ? octPath : octaPath;
  if (source.isEmpty()) return QStringLiteral("segmentation_data");
  const QString name = QFileInfo(source).fileName();
  // Chops the last extension by its length, so "eye.scan.foct" becomes "eye.scan_seg".
  return name.chopped(QString::fromStdString(FileIO::extension(fsPath(name))).size()) + QStringLiteral("_seg");
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

bool isCancelled(const std::exception& e) {
  // Recurses through nested exceptions, so a cancel nested by readVolume or callLoader still
  // counts. A nested exception that is not a std::exception is ignored.
  if (dynamic_cast<const varnel::ReadCancelled*>(&e) || dynamic_cast<const varnel::LoaderStopped*>(&e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return isCancelled(inner);
  } catch (...) {
  }
  return false;
}

QString cancelledNote() {
  QString note = QStringLiteral("Load cancelled; nothing changed");
  // A read or loader left running goes on using the machine: the status says so until it ends.
  for (const std::string& what : BackgroundRead::leftRunning()) {
    QString work = QString::fromStdString(what);  // "The loader function m.f", "Reading scan.mat"
    if (!work.isEmpty()) work[0] = work[0].toLower();
    note += QStringLiteral("; %1 still runs in the background").arg(work);
  }
  return note;
}

QString errorText(const std::exception& e) {
  // Gives one line per nesting level, outermost first. A nested exception that is not a
  // std::exception ends the text with "unknown failure".
  QString text = QString::fromUtf8(e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += QLatin1Char('\n') + errorText(inner);
  } catch (...) {
    text += QStringLiteral("\nunknown failure");
  }
  return text;
}

}  // namespace scan_studio::intake
