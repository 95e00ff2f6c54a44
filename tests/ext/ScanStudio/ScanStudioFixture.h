#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"
#include "varnel_ext_scan_studio/VolumeOrientation.h"

namespace scan_studio::testing {

// Counts the volumes oriented, on the GUI thread and elsewhere, while it lives.
struct OrientCount {
  std::atomic<int> gui{0}, worker{0};
  OrientCount() {
    setBeforeOrient([this] { ++(QThread::currentThread() == QCoreApplication::instance()->thread() ? gui : worker); });
  }
  ~OrientCount() { setBeforeOrient({}); }
};

// A workspace that records every redraw the main window asks of it.
class RecordingStrataEditor : public StrataEditor {
 public:
  struct Call {
    enum Kind { RefreshGUI, TabChanged, Reset, Close } kind;
    UpdateUIItems items{};
    bool flag1 = false;  // browse_mode / autoRange
    bool flag2 = false;  // roi_update
    int frame = 0;       // spin box value at the time
  };

  using StrataEditor::StrataEditor;

  void _refreshGUI(const UpdateUIItems& items, bool browse_mode) override {
    calls.push_back({Call::RefreshGUI, items, browse_mode, false, frameValue()});
    StrataEditor::_refreshGUI(items, browse_mode);
  }
  void onTabChanged(bool autoRange, bool roi_update) override {
    calls.push_back({Call::TabChanged, {}, autoRange, roi_update, frameValue()});
    if (drawsOnTabChange) StrataEditor::onTabChanged(autoRange, roi_update);
  }
  void reset_state() override {
    calls.push_back({Call::Reset});
    if (failTeardown) throw std::runtime_error("reset broke");
    StrataEditor::reset_state();
  }
  void closeEvent(QCloseEvent* event) override {
    calls.push_back({Call::Close, {}, event != nullptr});
    if (failTeardown) throw std::runtime_error("close broke");
    StrataEditor::closeEvent(event);
  }

  int count(Call::Kind kind) const {
    int n = 0;
    for (const auto& c : calls) n += c.kind == kind;
    return n;
  }

  std::vector<Call> calls;
  bool failTeardown = false;  // reset_state and closeEvent throw
  bool drawsOnTabChange = false;  // draws the new data as the application's workspace does

 private:
  int frameValue() const { return parentWindow->ui.spinBox_frameIdx->value(); }
};

// The main window with a recording workspace.
class TestWindow : public ScanStudio {
 public:
  using ScanStudio::ScanStudio;
  RecordingStrataEditor* workspace() const { return static_cast<RecordingStrataEditor*>(StrataEditor.data()); }
  using ScanStudio::keyReleaseEvent;

 protected:
  scan_studio::StrataEditor* createStrataEditor() override { return new RecordingStrataEditor(this, app_context, theme); }
};

// A window with a host context whose workspace tab has been built.
struct WindowFixture {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<TestWindow> window = std::make_unique<TestWindow>(nullptr, context.get());

  WindowFixture() { QCoreApplication::processEvents(); }
  TestWindow& w() { return *window; }
  RecordingStrataEditor& ws() { return *window->workspace(); }
};

// A (frame, row, column) uint16 volume whose voxels hold their own flat index (mod 65536).
inline varnel::NdArrayPtr indexVolume(std::int64_t frames, std::int64_t rows, std::int64_t columns) {
  varnel::NdArray v(varnel::DType::UInt16, {frames, rows, columns});
  auto* p = v.data<std::uint16_t>();
  for (std::int64_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::uint16_t>(i);
  return std::make_shared<const varnel::NdArray>(std::move(v));
}

// Puts a scan into the window as a loader would, with an RPEBM boundary on row `rpeRow` when given.
inline void loadScan(ScanStudio& w, varnel::NdArrayPtr oct, varnel::NdArrayPtr octa = nullptr, int rpeRow = -1) {
  const auto& shape = (oct ? oct : octa)->shape();
  w.oct_data_raw = w.oct_data = oct;
  w.octa_data_raw = w.octa_data = octa;
  // Held as a drop of data from no file would hold it.
  w.held_scan = {};
  if (oct) w.held_scan.role(ScanRole::OCT) = {oct, nullptr, {}, Origin::Drop, {}};
  if (octa) w.held_scan.role(ScanRole::OCTA) = {octa, nullptr, {}, Origin::Drop, {}};
  w.held_scan.store.records = varnel::DataProcessing::create_zero_curve_dict(shape[0], shape[1], shape[2]);
  auto& identity = *w.held_scan.store.records->at("None_012");
  if (rpeRow >= 0)
    identity.setCurve("RPEBM", varnel::NdArray::full(varnel::DType::Float32, {shape[0], shape[2]}, rpeRow));
  else
    identity.curves.erase(std::remove_if(identity.curves.begin(), identity.curves.end(),
                                         [](const auto& c) { return c.first == "RPEBM"; }),
                          identity.curves.end());
  w.gCurve_data = w.held_scan.store.records->at("None_012");
}

}  // namespace scan_studio::testing
