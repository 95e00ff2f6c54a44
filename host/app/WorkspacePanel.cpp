/*
 * Builds the workspace dock: a drag-only tree view with single-row selection over a
 * WorkspaceModel, refilled from the manager whenever the manager reports a change.
 */
#include "host/app/WorkspacePanel.h"

#include <QHeaderView>
#include <QTreeView>

#include "host/app/WorkspaceModel.h"
#include "host/sdk/AppContext.h"

namespace varnel {

WorkspacePanel::WorkspacePanel(WorkspaceManager* workspace, QWidget* parent)
    : QDockWidget(tr("Workspace"), parent),
      workspace_(workspace),
      model_(new WorkspaceModel(this)),
      view_(new QTreeView(this)) {
  setObjectName(QStringLiteral("dockWidget_workspace"));
  view_->setObjectName(QStringLiteral("treeView_workspace"));
  view_->setModel(model_);
  view_->setRootIsDecorated(false);
  view_->setUniformRowHeights(true);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setDragEnabled(true);
  view_->setDragDropMode(QAbstractItemView::DragOnly);
  view_->setDefaultDropAction(Qt::CopyAction);
  view_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  setWidget(view_);

  // Without a manager there is no signal to follow. Either way, the explicit refresh fills the
  // list once at construction.
  if (workspace_) connect(workspace_, &WorkspaceManager::workspaceChanged, this, &WorkspacePanel::refresh);
  refresh();
}

// workspace_ is a QPointer, so once the manager is destroyed this empties the list instead of
// reading a dangling pointer.
void WorkspacePanel::refresh() { model_->setVariables(workspace_ ? workspace_->get_workspace_data() : Dict{}); }

}  // namespace varnel
