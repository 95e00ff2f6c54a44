#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/core/ReadStop.h"
#include "host/core/Value.h"
#include "varnel_ext_scan_studio/DataLoaderSettings.h"

// The main window's data intake without widgets: the built-in readers, the
// dispatch to the user's loader functions, the checks on what they give,
// companion files of an OCT file and the proposed save name.
namespace scan_studio::intake {

using VolumeShape = std::array<std::int64_t, 3>;  // (frames, rows, columns)

enum class DataKind { OCT, OCTA, Seg };

// The built-in readers run through BackgroundRead: a read that takes long
// shows a progress box and ends with varnel::ReadCancelled on Cancel; every
// function below that reads lets that error through.
//
// Built-in readers, chosen by the file's extension (compared without regard
// to case). A path that names no regular file, or an extension the kind has
// no reader for (".img"; ".vrn" for OCTA), gives none. The volume readers let
// a reader's error through; loadCurveFile logs it and gives none.
varnel::NdArrayPtr loadOCTFile(const QString& filePath);
varnel::NdArrayPtr loadOCTAFile(const QString& filePath);
varnel::CurveRecordPtr loadCurveFile(const QString& filePath);

// Why the array is no volume the window can show (not 3-D numeric, or
// without voxels), as the end of a sentence beginning with its name; none
// when it is one.
std::optional<std::string> volumeProblem(const varnel::NdArray& array);

// Reads a volume through the user's loader function the settings choose for
// the kind (called whether or not the path exists), else the built-in reader.
// An empty path names nothing: none, and no function is called.
// None stays none; anything but a non-empty 3-D numeric array throws
// std::runtime_error naming the file or function and the reason, as does a
// failing reader or function. When choice is given and the built-in reader
// took the volume from a .mat file, choice tells which variable it took (see
// pickedVariableNote). When a named path gives none, problem (when given)
// learns why: no such file, no reader for it, or the user's function gave None.
varnel::NdArrayPtr readVolume(DataKind kind, const std::optional<DataLoaderSettings>& settings, const QString& path,
                              varnel::MatVolumeChoice* choice = nullptr, QString* problem = nullptr);

// What the status bar says of a volume taken from a .mat file that held
// several images or volumes ("OCT: variable "b2", one of 4 images or volumes
// in the file"); empty when there was nothing to choose.
QString pickedVariableNote(DataKind kind, const varnel::MatVolumeChoice& choice);

// How a dropped .mat or .vrn file is read, judged by what it holds: a file
// holding a curve record at its top (or under "curve" as its only entry) is a
// boundary file, "seg" for a .mat, its listed kind for a .vrn; any other .vrn
// dictionary, and a .mat holding a struct or more than one image or volume,
// is a group file, "group", to pick from in the group data dialog. Empty (the
// listed kind) for any other file, for one that cannot be read here (its own
// road reports that) and for other extensions.
QString groupFileKind(const QString& path);

// What the boundary road gave: the record, or none; problem says why a file
// or loader function that was there gave no record (empty when there was
// nothing to read).
struct CurveReading {
  varnel::CurveRecordPtr record;
  QString problem;
};

// Reads the boundary record the same way (an empty path gives none), its
// volume size completed with volumeSize. A built-in reader's error and a user function's result that is
// no usable record (see curveRecordFromValue) give no record and a problem,
// both logged; a failing or missing user function throws std::runtime_error.
CurveReading readCurveRecord(const std::optional<DataLoaderSettings>& settings, const QString& path,
                             const VolumeShape& volumeSize);

// The record a value stands for: a dictionary holding a dictionary under
// "curve" stands for the inner one; it must pass validate_curve; a "volume_size"
// that is none or holds fewer than three numbers becomes volumeSize. Throws
// std::invalid_argument saying why the value is no usable record.
varnel::CurveRecordPtr curveRecordFromValue(const varnel::Value& value, const VolumeShape& volumeSize);

// Empty when the record belongs to a volume of this shape: its volume size is
// the shape and, when its axis order is one the window offers, each curve spans
// the frames and columns of the volume in that order. Else the boundaries
// named by why they do not fit, to go after "the" and before "do not fit":
// "boundaries of volume size (3, 16, 11)" or "boundaries whose layer ILM is of
// shape (3, 9), not (3, 10),".
QString recordMisfit(const varnel::CurveRecord& record, const VolumeShape& shape);

// Companion files of an OCT file (see findCompanions); empty texts for none.
struct Companions {
  QString octa;
  QString seg;
  QStringList segPassedOver;  // the other boundary files of the OCT's stem, newest first
};

// The OCTA file paired with the OCT path by the first ending pair the path
// ends with whose companion exists, and the most recently modified boundary
// file made by replacing the OCT ending (the matched pair's key, else the
// longest key the path ends with, else nothing) with each boundary ending;
// the others so made are passed over.
// Endings compare without regard to letter case, as the drop classification
// compares them, and a companion is found in whatever case its name has on
// disk (the exact spelling first). A file is never its own companion.
Companions findCompanions(const QString& octPath, const std::vector<std::pair<QString, QString>>& pairs,
                          const QStringList& segEndings);

// The save dialog's proposed name: the OCT path's file name without its last
// extension followed by "_seg", else the same of the OCTA path, else "segmentation_data".
QString defaultSaveName(const QString& octPath, const QString& octaPath);

// The folder part of a path, as the open-file dialogs start in it.
QString folderOf(const QString& path);

// Whether the error, or one nested in it, is a read the user cancelled
// (varnel::ReadCancelled) or a loader function the user stopped
// (varnel::LoaderStopped): the load stops and changes nothing.
bool isCancelled(const std::exception& e);
// The status line that says so, naming the reads and loaders left running
// that still run.
QString cancelledNote();

// An exception's message followed by those nested in it, one per line.
QString errorText(const std::exception& e);

}  // namespace scan_studio::intake
