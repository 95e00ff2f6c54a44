// plot-kit-demo: the plotting kit on the phantom that `scan-studio make-demo` writes.
//
//   plot-kit-demo DIR [--frame N] [--editor None|Liner|Anchors|Livewire]
//                     [--edit] [--screenshot FILE.png]
//
// DIR holds phantom.foct and phantom.vrn. --edit performs one edit of the
// chosen editor type on boundary 5 (a drag, an anchor move or a livewire
// trace) before the screenshot, so the result can be looked at headless.

#include <cstdio>
#include <exception>
#include <filesystem>

#include <QApplication>
#include <QCommandLineParser>
#include <QTest>
#include <QTimer>

#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/PlotKit.h"
#include "host/gui/ViewBox.h"
#include "host/utils/FileIO.h"
#include "tools/plot-kit-demo/PlotKitDemo.h"

namespace {

// Data coordinates (column, row) go through the plot's view box into scene coordinates and then
// into the view's widget coordinates, which is where the synthetic QTest mouse events are
// delivered.
QPoint toViewport(const PlotKitDemo& demo, QPointF data) {
  varnel::ViewBox* vb = demo.bframePlot()->vb();
  return demo.bframeView()->mapFromScene(vb->mapToScene(vb->mapFromData(data)));
}

// One scripted edit of boundary 5 around the middle columns.
void editOnce(PlotKitDemo& demo, const QString& type) {
  varnel::CurveEditorPlot* plot = demo.bframePlot();
  const varnel::NdArray curve = plot->curve(5);
  const std::int64_t n = curve.size();
  // Curves with fewer than 8 columns get no edit.
  if (n < 8) return;
  // The edit spans 30% to 60% of the columns; with 96 columns that is 28.8 to 57.6, starting on
  // the curve's row at column 28.
  const double c0 = double(n) * 0.3;
  const double c1 = double(n) * 0.6;
  const double row = curve.get(std::int64_t(c0));
  QWidget* port = demo.bframeView()->viewport();
  // Adding 0.5 aims at the centre of the pixel.
  auto at = [&](double c, double r) { return toViewport(demo, {c + 0.5, r + 0.5}); };
  if (type == QLatin1String("Liner")) {
    QTest::mousePress(port, Qt::LeftButton, {}, at(c0, row));
    // Twenty moves trace half a sine arch that rises up to 30 rows above the curve, since rows
    // grow downward.
    for (int i = 1; i <= 20; ++i)
      QTest::mouseMove(port, at(c0 + (c1 - c0) * i / 20, row - 30 * std::sin(i / 20.0 * 3.14159)));
    QTest::mouseRelease(port, Qt::LeftButton, {}, at(c1, row));
  } else if (type == QLatin1String("Anchors")) {
    // The first click selects a point; the press and drag then pull it 25 rows up.
    QTest::mouseClick(port, Qt::LeftButton, {}, at(c0, row));
    QTest::mousePress(port, Qt::LeftButton, {}, at(c0, row));
    QTest::mouseMove(port, at(c0, row - 25));
    QTest::mouseRelease(port, Qt::LeftButton, {}, at(c0, row - 25));
  } else if (type == QLatin1String("Livewire")) {
    // The first click starts the trace and the second, 3 rows above the curve at c1, fixes a
    // point; the last move to 80% of the columns, 20 rows below the curve, has no click.
    QTest::mouseClick(port, Qt::LeftButton, {}, at(c0, row));
    QTest::mouseMove(port, at(c1, curve.get(std::int64_t(c1)) - 3));
    QTest::mouseClick(port, Qt::LeftButton, {}, at(c1, curve.get(std::int64_t(c1)) - 3));
    QTest::mouseMove(port, at(double(n) * 0.8, curve.get(std::int64_t(double(n) * 0.8)) + 20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the application and any plot exist.
  varnel::PlotKit::setConfigOption(QStringLiteral("background"), QStringLiteral("#1515153c"));
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("folder written by scan-studio make-demo"));
  // Frame is counted from 1; text that is not a number gives 0, which setFrame clamps to the first
  // frame.
  parser.addOption({"frame", "B-frame to show, from 1", "N", "1"});
  parser.addOption({"editor", "editor type", "TYPE", "None"});
  parser.addOption({QStringLiteral("edit"), QStringLiteral("perform one edit before the screenshot")});
  parser.addOption({QStringLiteral("screenshot"), QStringLiteral("save the window and quit"), QStringLiteral("FILE")});
  parser.process(app);
  // showHelp prints the help and exits with status 2.
  if (parser.positionalArguments().size() != 1) parser.showHelp(2);
  try {
    const std::filesystem::path dir = parser.positionalArguments().front().toStdString();
    auto volume = std::make_shared<const varnel::NdArray>(varnel::FileIO::read_volume_file(dir / "phantom.foct"));
    auto record = varnel::FileIO::read_curve_vrn_file(dir / "phantom.vrn");
    // The record must exist and the volume must be three-dimensional.
    if (volume->ndim() != 3 || !record)
      throw std::runtime_error("phantom.foct must hold a volume and phantom.vrn boundaries");
    PlotKitDemo demo(volume, record);
    demo.setFrame(parser.value(QStringLiteral("frame")).toInt() - 1);
    demo.setEditorType(parser.value(QStringLiteral("editor")));
    demo.show();
    const QString shot = parser.value(QStringLiteral("screenshot"));
    // Without --screenshot the window stays open until the user closes it.
    if (shot.isEmpty()) return app.exec();
    // The 100 ms waits give the window time to settle before the edit and before the grab.
    if (!QTest::qWaitForWindowExposed(&demo)) throw std::runtime_error("the window was never shown");
    QTest::qWait(100);
    if (parser.isSet(QStringLiteral("edit"))) editOnce(demo, parser.value(QStringLiteral("editor")));
    QTest::qWait(100);
    if (!demo.grab().save(shot)) throw std::runtime_error("cannot write " + shot.toStdString());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "plot-kit-demo: %s\n", error.what());
    return 1;
  }
}
