/*
 * Builds the inputs for scan studio tests and stands in for the window's dialogs. phantomVolume
 * makes a uint16 volume and phantomRecord makes fourteen boundary curves to fit it. recordJson
 * turns such a record into boundary-file text, and PhantomFolder writes volumes, records or raw
 * bytes into a temporary folder whose files last as long as the folder object. DialogRecorder
 * swaps every dialog hook of a window for a lambda that logs the call into a vector and returns a
 * preset answer. A test therefore sets the answers first, then acts on the window, then reads the
 * vectors.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/utils/FileIO.h"
#include "varnel_ext_scan_studio/ModalDialogs.h"
#include "varnel_ext_scan_studio/ScanStudio.h"

// Failure messages show texts as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace scan_studio::testing {

// A layered phantom: intensity steps down the rows, a little per frame and column.
inline varnel::NdArray phantomVolume(std::int64_t frames, std::int64_t rows, std::int64_t columns, int base = 0) {
  varnel::NdArray v(varnel::DType::UInt16, {frames, rows, columns});
  auto* p = v.data<std::uint16_t>();
  // Rows fall into eight bands. With rows 16, row 5 gives 5*8/16 = 2, so frame 1, column 3 holds
  // base + 2000 + 10 + 3.
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c)
        *p++ = static_cast<std::uint16_t>(base + 1000 * (r * 8 / rows) + 10 * f + c);
  return v;
}

// Boundaries of the 14 layers for a volume of this shape in the given
// orientation: layer k on row 2 + k plus the frame, with one gap.
inline varnel::CurveRecord phantomRecord(std::int64_t frames, std::int64_t rows, std::int64_t columns,
                                         const std::string& permute = "0,1,2", const std::string& flip = "None") {
  const std::int64_t shape[3] = {frames, rows, columns};
  // Reads the digits at string positions 0 and 4 of a "a,b,c" permute, which is the first and last
  // shown axis. For shape {2,16,12}, "2,1,0" gives 12 shown frames and 2 shown columns.
  const std::int64_t shownFrames = shape[permute[0] - '0'];
  const std::int64_t shownColumns = shape[permute[4] - '0'];
  varnel::CurveRecord r;
  for (std::size_t k = 0; k < varnel::kLayerKeys.size(); ++k) {
    varnel::NdArray curve(varnel::DType::Float32, {shownFrames, shownColumns});
    // i / shownColumns is the shown frame, so layer k holds 2 + k + frame along each row.
    for (std::int64_t i = 0; i < curve.size(); ++i) curve.set(i, 2.0 + static_cast<double>(k) + static_cast<double>(i / shownColumns));
    // Flat index 0, the first column of the first frame, becomes the record's one gap.
    curve.set(0, std::numeric_limits<double>::quiet_NaN());
    r.setCurve(varnel::kLayerKeys[k], curve);
  }
  r.permute = permute;
  r.flip = flip;
  r.volume_size = {frames, rows, columns};
  return r;
}

// The record as a .json boundary file holds it (null for a gap).
inline std::string recordJson(const varnel::CurveRecord& record) {
  std::string json = "{\"curves\": {";
  for (std::size_t k = 0; k < record.curves.size(); ++k) {
    const auto& [key, curve] = record.curves[k];
    // Every key after the first is preceded by a comma, which keeps the object valid JSON.
    json += (k ? ", \"" : "\"") + key + "\": [";
    for (std::int64_t f = 0; f < curve.dim(0); ++f) {
      json += f ? ", [" : "[";
      for (std::int64_t c = 0; c < curve.dim(1); ++c) {
        const double v = curve.get(f * curve.dim(1) + c);
        // A NaN is written as null. Other values come out of std::to_string with six decimals.
        json += (c ? ", " : "") + (std::isnan(v) ? std::string("null") : std::to_string(v));
      }
      json += "]";
    }
    json += "]";
  }
  const auto& s = record.volume_size;
  json += "}, \"permute\": \"" + record.permute + "\", \"flip\": \"" + record.flip + "\", \"volume_size\": [" +
          std::to_string(s[0]) + ", " + std::to_string(s[1]) + ", " + std::to_string(s[2]) + "]}";
  return json;
}

// A folder of phantom files written through the host's writers.
struct PhantomFolder {
  QTemporaryDir dir;

  QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
  // Converts to a filesystem path because the host writers take std::filesystem::path.
  std::filesystem::path fs(const QString& name) const { return path(name).toStdString(); }

  QString volume(const QString& name, const varnel::NdArray& v) const {
    varnel::FileIO::write_volume_file(fs(name), v);
    return path(name);
  }
  QString record(const QString& name, const varnel::CurveRecord& r) const {
    varnel::FileIO::write_curve_vrn_file(fs(name), r);
    return path(name);
  }
  QString bytes(const QString& name, const std::string& content) const {
    QFile file(path(name));
    // Throws instead of returning the path, so a test never goes on to load a file that was not
    // written.
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + name.toStdString());
    file.write(content.data(), static_cast<qint64>(content.size()));
    return path(name);
  }
};

// Stands in for every modal dialog and message box of a window: records what
// was asked and answers as told.
struct DialogRecorder {
  struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
  };
  struct FileDialogCall {
    QString title, start, filter, suffix;
  };

  std::vector<Message> messages;
  std::vector<QString> questions;
  bool answerYes = true;
  std::vector<QString> confirms;  // questions asked with No the default
  bool confirmYes = false;
  std::vector<FileDialogCall> opens;
  QString openAnswer;
  std::vector<FileDialogCall> saves;
  SaveFileChoice saveAnswer;
  int resolutionRuns = 0;
  struct Choice {
    QString title, text;
    QStringList choices;
    QMessageBox::ButtonRole role;
  };
  std::vector<Choice> choices;
  int chooseAnswer = -1;  // Cancel
  std::vector<QString> groupFiles;
  std::optional<GroupSelection> groupAnswer;  // cancelled
  int loaderSettingsRuns = 0;

  // Every lambda captures this, so the recorder must outlive any dialog the window raises.
  explicit DialogRecorder(ScanStudio& w) {
    w.dialogs.message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
      messages.push_back({icon, title, text});
    };
    w.dialogs.question = [this](QWidget*, const QString&, const QString& text) {
      questions.push_back(text);
      return answerYes;
    };
    w.dialogs.confirm = [this](QWidget*, const QString&, const QString& text) {
      confirms.push_back(text);
      return confirmYes;
    };
    w.dialogs.openFile = [this](QWidget*, const QString& title, const QString& dir, const QString& filter) {
      // An open dialog has no suffix, so the FileDialogCall stores an empty one.
      opens.push_back({title, dir, filter, {}});
      return openAnswer;
    };
    w.dialogs.saveFile = [this](QWidget*, const QString& title, const QString& start, const QString& filter,
                                const QString& suffix) {
      saves.push_back({title, start, filter, suffix});
      // Returns the preset saveAnswer, which stays default-constructed until a test sets it.
      return saveAnswer;
    };
    w.dialogs.resolution = [this](ScanStudio&) { ++resolutionRuns; };
    w.dialogs.choose = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                              const QStringList& offered, QMessageBox::ButtonRole role) {
      choices.push_back({title, text, offered, role});
      // With the default of -1 every choice comes back as Cancel.
      return chooseAnswer;
    };
    // Cancelled, unless a test answers otherwise.
    w.dialogs.loaderSettings = [this](ScanStudio&, const std::optional<DataLoaderSettings>&) {
      ++loaderSettingsRuns;
      return LoaderSettingsChoice{};
    };
    w.dialogs.groupImport = [this](ScanStudio&, const QString& filePath) {
      groupFiles.push_back(filePath);
      // Returns the empty optional unless the test set groupAnswer beforehand.
      return groupAnswer;
    };
  }

  // Counts the recorded messages that carry one icon, for example the warnings a step raised.
  int count(QMessageBox::Icon icon) const {
    int n = 0;
    for (const auto& m : messages) n += m.icon == icon;
    return n;
  }
};

}  // namespace scan_studio::testing
