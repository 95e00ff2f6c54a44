// A minimal extension library for the host application tests: its widget is a
// label, and creating it writes a variable through the host window interface.
// Built with TEST_EXTENSION_THROWS, creating the widget throws instead.
#include <QLabel>

#include "host/sdk/BaseExtension.h"
#include "host/sdk/HostWindow.h"

namespace {

class TestExtension : public varnel::BaseExtension {
 public:
  explicit TestExtension(varnel::AppContext* context) : BaseExtension({"TestExtension", "Tests"}, context) {}
  QString get_version() const override { return QStringLiteral("0.1"); }
  QString get_description() const override { return QStringLiteral("Widget for host tests"); }
  QString get_category() const override { return QStringLiteral("Testing"); }

  QWidget* create_widget(QWidget* parent, const QVariantMap&) override {
#ifdef TEST_EXTENSION_THROWS
    // A failure that is no std::exception at all.
    throw 42;
#endif
    if (auto* host = dynamic_cast<varnel::HostWindow*>(parent)) {
      varnel::Dict vars;
      vars.set("from_extension", varnel::NdArray(varnel::DType::Float32, {2, 3}));
      host->update_workspace_data(vars, QStringLiteral("TestExtension"));
    }
    auto* label = new QLabel(QStringLiteral("test extension"));
    label->setObjectName(QStringLiteral("label_testExtension"));
    return label;
  }
};

}  // namespace

extern "C" Q_DECL_EXPORT varnel::BaseExtension* varnel_create_extension(varnel::AppContext* context) {
  return new TestExtension(context);
}
