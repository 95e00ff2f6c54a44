#pragma once

#include <vtkNew.h>
#include <vtkOutputWindow.h>
#include <vtkSmartPointer.h>

#include <string>
#include <vector>

namespace testsupport {

// Collects VTK's errors and warnings while it lives, so a test can fail on
// any of them; the previous output window is restored afterwards.
class VtkMessageCapture {
 public:
  VtkMessageCapture() : previous_(vtkOutputWindow::GetInstance()) { vtkOutputWindow::SetInstance(collector_); }
  ~VtkMessageCapture() { vtkOutputWindow::SetInstance(previous_); }
  VtkMessageCapture(const VtkMessageCapture&) = delete;
  VtkMessageCapture& operator=(const VtkMessageCapture&) = delete;

  const std::vector<std::string>& messages() const { return collector_->messages; }
  // The first message, or "" when there is none (for failure texts).
  std::string first() const { return messages().empty() ? std::string() : messages().front(); }

 private:
  class Collector : public vtkOutputWindow {
   public:
    static Collector* New() {
      auto* collector = new Collector;
      collector->InitializeObjectBase();
      return collector;
    }
    vtkTypeMacro(Collector, vtkOutputWindow);
    void DisplayErrorText(const char* text) override { messages.emplace_back(text); }
    void DisplayWarningText(const char* text) override { messages.emplace_back(text); }
    void DisplayGenericWarningText(const char* text) override { messages.emplace_back(text); }
    std::vector<std::string> messages;
  };

  vtkNew<Collector> collector_;
  vtkSmartPointer<vtkOutputWindow> previous_;
};

}  // namespace testsupport
