/*
 * Checks the settings INI reader. Key lookup ignores case but section lookup does not. Lines
 * starting with ';' or '#' are skipped. Both '=' and ':' separate a key from its value, with
 * blanks around the value trimmed. Text that is not INI throws, while a file that cannot be opened
 * reads without error. A comma-separated pattern value becomes a file dialog filter.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "varnel_ext_scan_studio/SettingsIni.h"

namespace scan_studio {
namespace {

TEST(SettingsIni, KeysIgnoreCaseSectionsDoNot) {
  const IniFile ini = IniFile::parse("; comment\n[DATA_PAIRS]\nOCTExtensions = .foct, .dcm \n# another\nSeg: .json\n");
  EXPECT_EQ(ini.value("DATA_PAIRS", "octextensions"), ".foct, .dcm");
  EXPECT_EQ(ini.value("DATA_PAIRS", "SEG"), ".json");
  EXPECT_THROW(ini.value("data_pairs", "OCTExtensions"), std::runtime_error);
  EXPECT_THROW(ini.value("DATA_PAIRS", "OCTAExtensions"), std::runtime_error);
}

TEST(SettingsIni, RejectsWhatIsNoIni) {
  EXPECT_THROW(IniFile::parse("key = value before a section\n"), std::runtime_error);
  EXPECT_THROW(IniFile::parse("[S]\njust words\n"), std::runtime_error);
  EXPECT_NO_THROW(IniFile::read("/nonexistent/settings.ini"));
}

TEST(SettingsIni, PatternListsAndFilters) {
  struct Case {
    QString value;
    QStringList patterns;
    QString filter;
  };
  // Each row gives a raw value, the patterns it splits into and the filter built from them. Pieces
  // are trimmed and lowercased, so ".FOCT" gives ".foct", and empty pieces are dropped. Each
  // pattern becomes '*' plus the pattern, so an empty list still yields "OCT Files ()".
  const Case cases[] = {
      {".FOCT,.dcm", {".foct", ".dcm"}, "OCT Files (*.foct *.dcm);;All Files (*)"},
      {".foct, .dcm", {".foct", ".dcm"}, "OCT Files (*.foct *.dcm);;All Files (*)"},
      {"", {}, "OCT Files ();;All Files (*)"},
      {" , structural.dcm ,", {"structural.dcm"}, "OCT Files (*structural.dcm);;All Files (*)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitPatternList(c.value), c.patterns) << c.value.toStdString();
    EXPECT_EQ(fileDialogFilter("OCT Files", splitPatternList(c.value)), c.filter);
  }
}

}  // namespace
}  // namespace scan_studio
