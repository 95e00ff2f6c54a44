// How long the window's event loop stays away during the two long steps on a
// 640 x 496 x 640 scan with OCTA and boundaries (the phantom of make-demo),
// the window 1600 x 1000 with the 3-D view shown:
// - load: Load Data over the path fields, from the press to the end of the
//   load (the read, the preparation, the commit and its redraw);
// - load_rotated: the same with boundaries in the axis order 1,0,2 flipped
//   Up-Down, so that the load shows the volumes in that orientation;
// - load_210: the same with boundaries in the axis order 2,1,0 (a transpose
//   of every frame);
// - drop_210: those boundaries dropped on the window holding the scan as
//   read, which shows the held volumes in their axis order;
// - ai: Run AI Segmentation with the session cached, from the press to the
//   redrawn views (ai_first: the first run, which also loads the model);
// then "after_*": the longest block in the 3 s after the step (the 3-D view
// catching up). Every block over 100 ms is listed with what the step's
// progress box showed when it began. The first load goes into an empty
// window and is not timed; each round then loads the other copy of the scan
// and runs the model once. The load average is printed with each round.
//
// Run: xvfb-run -a -s "-screen 0 1920x1200x24" build/bin/bench_long_step_blocks [ROUNDS [DIR]]
// DIR keeps the scan's files between runs (made there when missing), so that
// two builds can be timed pair by pair on the same files.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/MinMedianMax.h"
#include "host/gui/VtkOpenGLWidget.h"
#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "host/utils/FileIO.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/utils/ModelCipher.h"

namespace {

double msSince(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The event loop's heartbeat: the longest stretch between two turns, and
// every stretch over 100 ms with the progress box's text when it began.
class Heartbeat : public QObject {
 public:
  Heartbeat() {
    beat_.setInterval(0);
    connect(&beat_, &QTimer::timeout, this, [this] { onBeat(); });
  }
  void start() {
    longest_ = 0;
    blocks_.clear();
    since_.start();
    lastBox_ = boxText();
    beat_.start();
  }
  void stop() {
    onBeat();
    beat_.stop();
  }
  double longest() const { return longest_; }
  const QStringList& blocks() const { return blocks_; }

 private:
  static QString boxText() {
    const auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return QStringLiteral("no box");
    return QStringLiteral("%1 %2%").arg(box->labelText().simplified()).arg(box->value());
  }
  void onBeat() {
    const double gap = msSince(since_);
    since_.start();
    longest_ = std::max(longest_, gap);
    if (gap > 100) blocks_ << QStringLiteral("%1 ms at [%2]").arg(gap, 0, 'f', 0).arg(lastBox_);
    lastBox_ = boxText();
  }
  QTimer beat_;
  QElapsedTimer since_;
  double longest_ = 0;
  QStringList blocks_;
  QString lastBox_;
};

struct Scan {
  QString oct, octa, seg;
};

// The phantom's files, twice under other names (hard links), so that each
// load names other files than the scan held; and twice more with empty
// boundaries in another orientation: 1,0,2 flipped Up-Down, and 2,1,0.
std::array<Scan, 4> scanFiles(const QString& dir) {
  QDir().mkpath(dir);
  const QString oct = dir + QStringLiteral("/a.foct"), octa = dir + QStringLiteral("/a.ssada"),
                seg = dir + QStringLiteral("/a.vrn");
  if (!QFile::exists(seg)) {
    std::fprintf(stderr, "Writing the 640 x 496 x 640 phantom into %s...\n", qUtf8Printable(dir));
    const scan_studio::Phantom p = scan_studio::makePhantom({.frames = 640, .rows = 496, .columns = 640});
    varnel::FileIO::write_volume_file(octa.toStdString(), p.octa);
    varnel::FileIO::write_curve_vrn_file(seg.toStdString(), *p.truth);
    varnel::FileIO::write_volume_file(oct.toStdString(), p.oct);
  }
  const auto rotated = [&](const char* stem, const char* key, const char* flip) {
    const QString path = dir + QLatin1Char('/') + QLatin1String(stem) + QStringLiteral(".vrn");
    if (QFile::exists(path)) return;
    varnel::CurveRecord record = *varnel::DataProcessing::create_zero_curve_dict(640, 496, 640).at(key);
    record.flip = flip;
    varnel::FileIO::write_curve_vrn_file(path.toStdString(), record);
  };
  rotated("c", "None_102", "Up-Down");
  rotated("d", "None_210", "None");
  for (const QString& copy : {QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")})
    for (const QString& ext : {QStringLiteral("foct"), QStringLiteral("ssada"), QStringLiteral("vrn")}) {
      const QString linked = dir + QLatin1Char('/') + copy + QLatin1Char('.') + ext;
      if (!QFile::exists(linked))
        std::filesystem::create_hard_link((dir + QStringLiteral("/a.") + ext).toStdString(), linked.toStdString());
    }
  const auto named = [&](const char* stem) {
    const QString base = dir + QLatin1Char('/') + QLatin1String(stem);
    return Scan{base + QStringLiteral(".foct"), base + QStringLiteral(".ssada"), base + QStringLiteral(".vrn")};
  };
  return {named("a"), named("b"), named("c"), named("d")};
}

struct Bench {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<scan_studio::ScanStudio> window = std::make_unique<scan_studio::ScanStudio>(nullptr, context.get());
  scan_studio::InferenceBackend backend;
  Heartbeat heart;

  Bench() {
    QCoreApplication::processEvents();  // builds the workspace tab
    const std::filesystem::path package = SCANSTUDIO_PACKAGE_DIR;
    backend = {.get_available_devices = &varnel::get_available_devices,
               .create_onnx_session = &varnel::create_onnx_session,
               .get_model_file_path =
                   [] { return std::optional(std::filesystem::path(SCANSTUDIO_MODEL_WORK_DIR) / "stratamodel.enc"); },
               .utils = scan_studio::loadModelRunner(QStringLiteral(SCANSTUDIO_LIB_DIR "/libscan_studio_utils.so")),
               .package_root = package,
               .model_key = [package] { return scan_studio::resolveModelKey(package / "extension.json"); }};
    ws().inference_backend = &backend;
    ws().ask_question = [](QWidget*, const QString&, const QString&) { return true; };
    scan_studio::ScanStudio& w = *window;
    w.dialogs.resolution = [](scan_studio::ScanStudio&) {};
    w.dialogs.confirm = [](QWidget*, const QString&, const QString&) { return true; };
    w.dialogs.message = [](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
      std::fprintf(stderr, "box: %s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
    };
    w.resize(1600, 1000);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) qFatal("the window was not shown");
  }
  scan_studio::StrataEditor& ws() { return *window->StrataEditor; }

  // Runs the event loop until the 3-D view has drawn its picture in full, at most 20 s.
  void untilRest() {
    QElapsedTimer t;
    t.start();
    const auto busy = [&] {
      if (!ws().glView) return false;
      return ws().surfacesBeingMade() || ws().glView->renderRequested() || !ws().scene3d->drewFullDetail();
    };
    while ((busy() || msSince(t) < 300) && msSince(t) < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // The longest block during step, and in the 3 s after it.
  std::pair<double, double> time(const char* name, const std::function<void()>& step) {
    heart.start();
    step();
    heart.stop();
    const double during = heart.longest();
    for (const QString& block : heart.blocks()) std::printf("  %s block: %s\n", name, qUtf8Printable(block));
    heart.start();
    QElapsedTimer t;
    t.start();
    while (msSince(t) < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    heart.stop();
    const double after = heart.longest();
    for (const QString& block : heart.blocks()) std::printf("  after_%s block: %s\n", name, qUtf8Printable(block));
    untilRest();
    return {during, after};
  }

  void load(const Scan& scan) {
    scan_studio::ScanStudio& w = *window;
    w.ui.lineEdit_OCTFilename->setText(scan.oct);
    w.ui.lineEdit_OCTAFilename->setText(scan.octa);
    w.ui.lineEdit_SegFilename->setText(scan.seg);
    w.ui.pushButton_loadData->click();
    if (w.held_scan.role(scan_studio::ScanRole::OCT).file != scan.oct) qFatal("the scan did not load");
  }
  // The boundary file dragged onto the window and dropped there, as Qt delivers it.
  void drop(const QString& seg) {
    scan_studio::ScanStudio& w = *window;
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(seg)});
    QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    QDropEvent dropped(QPointF(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &dropped);
    if (w.held_scan.role(scan_studio::ScanRole::Seg).file != seg)
      qFatal("the boundaries were not loaded: %s", qUtf8Printable(w.ui.statusbar->currentMessage()));
  }
  void segment() {
    ws().controlPanel.pushButton_ai_seg->click();
    if (window->ui.statusbar->currentMessage() != QLatin1String("Segmentation Done"))
      qFatal("the run did not end: %s", qUtf8Printable(window->ui.statusbar->currentMessage()));
  }
};

void report(const char* name, const std::vector<double>& values) {
  if (values.empty()) return;
  const auto [lo, mid, hi] = scan_studio::bench::minMedianMax(values);
  std::printf("%-10s min %6.0f  median %6.0f  max %6.0f ms  (%zu)\n", name, lo, mid, hi, values.size());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  QTemporaryDir scratch;
  const auto scans = scanFiles(argc > 2 ? QString::fromLocal8Bit(argv[2]) : scratch.path());
  auto bench = std::make_unique<Bench>();
  bench->load(scans[0]);
  bench->untilRest();
  std::vector<double> load, afterLoad, ai, afterAi, rotated, load210, drop210;
  const auto [first, afterFirst] = bench->time("ai_first", [&] { bench->segment(); });
  std::printf("ai_first %.0f ms, after %.0f ms, load average %s\n", first, afterFirst, qUtf8Printable(loadAverage()));
  for (int round = 0; round < rounds; ++round) {
    const auto [l, la] = bench->time("load", [&] { bench->load(scans[(round + 1) % 2]); });
    const auto [a, aa] = bench->time("ai", [&] { bench->segment(); });
    const auto [d, da] = bench->time("drop_210", [&] { bench->drop(scans[3].seg); });
    const auto [r, ra] = bench->time("load_rotated", [&] { bench->load(scans[2]); });
    const auto [t, ta] = bench->time("load_210", [&] { bench->load(scans[3]); });
    rotated.push_back(r);
    load210.push_back(t);
    drop210.push_back(d);
    load.push_back(l);
    afterLoad.push_back(la);
    ai.push_back(a);
    afterAi.push_back(aa);
    std::printf("round %d: load %.0f ms (after %.0f), ai %.0f ms (after %.0f), drop_210 %.0f ms (after %.0f), "
                "load_rotated %.0f ms (after %.0f), load_210 %.0f ms (after %.0f), load average %s\n",
                round + 1, l, la, a, aa, d, da, r, ra, t, ta, qUtf8Printable(loadAverage()));
    std::fflush(stdout);
  }
  report("load", load);
  report("after_load", afterLoad);
  report("ai", ai);
  report("after_ai", afterAi);
  report("drop_210", drop210);
  report("load_rotated", rotated);
  report("load_210", load210);
  bench.reset();
  return 0;
}
