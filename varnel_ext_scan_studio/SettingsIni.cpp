/*
 * Reads INI text into sections, each a map from lower-cased keys to trimmed values, and looks
 * values up with an error that names what is missing. read hands the file's UTF-8 text to parse,
 * which fills sections_. value lower-cases the key the same way parse stored it, so "Path" and
 * "path" find the same entry. Two helpers turn a comma list of patterns into file-dialog globs.
 */
#include "varnel_ext_scan_studio/SettingsIni.h"

#include <QFile>

#include <stdexcept>

namespace scan_studio {

IniFile IniFile::read(const QString& path) {
  QFile file(path);
  // A missing file is not an error: it gives an IniFile with no sections, so any later value call
  // throws "No section".
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    throw std::runtime_error("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
  return parse(QString::fromUtf8(file.readAll()));
}

IniFile IniFile::parse(const QString& text) {
  IniFile ini;
  QHash<QString, QString>* current = nullptr;
  int lineNumber = 0;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    ++lineNumber;
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      // operator[] creates the section on first sight and returns the same map on a repeated
      // header, so two [a] blocks merge and a later key replaces an earlier one; "[ a ]" keeps its
      // inner spaces, naming section " a ".
      current = &ini.sections_[line.mid(1, line.size() - 2)];
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    // The first of '=' and ':' splits the line: "a: b=c" gives key "a" and value "b=c".
    const qsizetype sep = (eq < 0) ? colon : (colon < 0 ? eq : std::min(eq, colon));
    // A sep of 0 is an empty key such as "= x", rejected like a line with neither separator.
    if (sep <= 0) throw std::runtime_error("line " + std::to_string(lineNumber) + " is not a key = value line");
    if (!current) throw std::runtime_error("line " + std::to_string(lineNumber) + " comes before any section header");
    current->insert(line.left(sep).trimmed().toLower(), line.mid(sep + 1).trimmed());
  }
  return ini;
}

QString IniFile::value(const QString& section, const QString& key) const {
  const auto s = sections_.constFind(section);
  if (s == sections_.constEnd()) throw std::runtime_error("No section: '" + section.toStdString() + "'");
  const auto v = s->constFind(key.toLower());
  if (v == s->constEnd())
    throw std::runtime_error("No option '" + key.toLower().toStdString() + "' in section: '" + section.toStdString() + "'");
  return *v;
}

QStringList splitPatternList(const QString& value) {
  QStringList patterns;
  // The whole value is lower-cased before splitting: ".FOCT, ,.dcm" gives ".foct" and ".dcm".
  for (const QString& piece : value.toLower().split(QLatin1Char(','))) {
    const QString entry = piece.trimmed();
    if (!entry.isEmpty()) patterns.append(entry);
  }
  return patterns;
}

QString fileDialogFilter(const QString& label, const QStringList& patterns) {
  QStringList globs;
  // Patterns are taken as suffixes: ".foct" becomes the glob "*.foct".
  for (const QString& p : patterns) globs.append(QLatin1Char('*') + p);
  return label + QLatin1String(" (") + globs.join(QLatin1Char(' ')) + QLatin1String(");;All Files (*)");
}

}  // namespace scan_studio
