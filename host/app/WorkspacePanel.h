#pragma once

#include <QDockWidget>
#include <QPointer>

class QTreeView;

namespace varnel {

class WorkspaceManager;
class WorkspaceModel;

// Dock listing the workspace variables; rows can be dragged onto an extension
// as "ws.<name>". Follows the manager's workspaceChanged signal.
class WorkspacePanel : public QDockWidget {
  Q_OBJECT
 public:
  // workspace may be null (a context without one): the list then stays empty.
  WorkspacePanel(WorkspaceManager* workspace, QWidget* parent);

  WorkspaceModel* model() const { return model_; }

 private:
  void refresh();

  QPointer<WorkspaceManager> workspace_;
  WorkspaceModel* model_;
  QTreeView* view_;
};

}  // namespace varnel
