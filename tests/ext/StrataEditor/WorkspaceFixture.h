#pragma once

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSpinBox>
#include <QTemporaryDir>

#include <memory>

#include "host/sdk/AppContext.h"
#include "host/utils/DataProcessing.h"
#include "tests/ext/StrataEditor/RealBackend.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio::testing {

// The main window with its real workspace, shown, with the real model runner
// and stand-in models (CPU), message boxes and questions recorded.
struct WorkspaceFixture {
  QTemporaryDir root;
  std::unique_ptr<varnel::AppContext> context{varnel::AppContext::createDefault(root.path())};
  std::unique_ptr<ScanStudio> window = std::make_unique<ScanStudio>(nullptr, context.get());
  RecordingBackend backend;
  QStringList messages;  // "title: text" of every message box
  int questions = 0;
  bool answer = true;

  WorkspaceFixture() {
    QCoreApplication::processEvents();  // builds the workspace tab
    ws().inference_backend = &backend.backend;
    ws().ask_question = [this](QWidget*, const QString&, const QString&) {
      ++questions;
      return answer;
    };
    w().dialogs.message = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
      messages << title + QStringLiteral(": ") + text;
    };
    w().dialogs.resolution = [](ScanStudio&) {};
    // A load over unsaved boundaries asks first; no test here expects it.
    w().dialogs.confirm = [](QWidget*, const QString& title, const QString& text) {
      ADD_FAILURE() << "asked: " << title.toStdString() << ": " << text.toStdString();
      return false;
    };
    w().resize(1500, 950);
    w().show();
    QCoreApplication::processEvents();
  }

  ScanStudio& w() { return *window; }
  StrataEditor& ws() { return *window->StrataEditor; }

  // Puts the volumes into the window as a load would, with empty boundaries
  // (or `identity` as the curves of the identity orientation), and shows them.
  void load(const varnel::NdArray& oct, const varnel::CurveRecordPtr& identity = nullptr,
            const varnel::NdArray* octa = nullptr) {
    w().oct_data_raw = w().oct_data = std::make_shared<const varnel::NdArray>(oct);
    if (octa) w().octa_data_raw = w().octa_data = std::make_shared<const varnel::NdArray>(*octa);
    w().held_scan.store.records = varnel::DataProcessing::create_zero_curve_dict(oct.dim(0), oct.dim(1), oct.dim(2));
    if (identity) (*w().held_scan.store.records)["None_012"] = identity;
    w().gCurve_data = w().held_scan.store.records->at("None_012");
    w().onTransform_changed();
    QCoreApplication::processEvents();
  }

  // Progress dialogs still on screen.
  int openProgressDialogs() {
    QCoreApplication::processEvents();
    int open = 0;
    for (QProgressDialog* d : w().findChildren<QProgressDialog*>()) open += d->isVisible();
    return open;
  }

  QString statusText() const { return window->ui.statusbar->currentMessage(); }
};

// A record whose curves share no buffer with the given one (copies of a record share them).
inline varnel::CurveRecordPtr ownCopy(const varnel::CurveRecord& record) {
  auto copy = std::make_shared<varnel::CurveRecord>(record);
  for (auto& [key, curve] : copy->curves) curve = curve.copy();
  return copy;
}

// The phantom the workspace tests segment: small enough to run in a moment.
inline const Phantom& smallPhantom() {
  static const Phantom p = makePhantom({.frames = 24, .rows = 496, .columns = 96});
  return p;
}

}  // namespace scan_studio::testing
