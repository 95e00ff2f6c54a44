#include <QApplication>

#include <gtest/gtest.h>

#ifdef VARNEL_HAS_VTK
#include "host/gui/VtkOpenGLWidget.h"
#endif

int main(int argc, char** argv) {
#ifdef VARNEL_HAS_VTK
  // Must be the default before the application exists (VTK needs a 3.2 core context).
  QSurfaceFormat::setDefaultFormat(varnel::VtkOpenGLWidget::defaultFormat());
#endif
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
