#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace scan_studio {

// A small INI reader: [section] headers, "key = value" or "key: value" lines,
// whole-line comments starting with '#' or ';'. Section names are exact, key
// names are case-insensitive, values are trimmed.
class IniFile {
 public:
  // A missing file reads as an empty one. Throws std::runtime_error for a file
  // that cannot be read or a line that is neither a header, a key nor a comment.
  static IniFile read(const QString& path);
  static IniFile parse(const QString& text);

  // Throws std::runtime_error naming what is missing.
  QString value(const QString& section, const QString& key) const;

 private:
  QHash<QString, QHash<QString, QString>> sections_;
};

// A comma list of file-name patterns, lower-cased; each entry trimmed and empty
// entries dropped (an empty pattern would match every file).
QStringList splitPatternList(const QString& value);

// "OCT Files (*.foct *.dcm);;All Files (*)" for label "OCT Files".
QString fileDialogFilter(const QString& label, const QStringList& patterns);

}  // namespace scan_studio
