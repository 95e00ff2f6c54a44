/*
 * Tests describeVariable, which names a value's kind and shape for the workspace list. It also
 * tests WorkspacePanel, whose tree view shows a WorkspaceManager's variables and follows later
 * updates and removals. curveRecord builds a CurveRecord whose volume size is what the list
 * reports as its shape. The drag test checks that the model's mime data for a selected row carries
 * that variable's name.
 */
#include "host/app/WorkspacePanel.h"

#include <QMimeData>
#include <QTreeView>

#include <gtest/gtest.h>

#include <memory>

#include "host/app/WorkspaceModel.h"
#include "host/core/CurveRecord.h"
#include "host/sdk/AppContext.h"

using namespace varnel;

namespace {

Value curveRecord() {
  // The "ILM" curve is 8 by 400, but the shape reported is the record's volume_size.
  CurveRecord record;
  record.volume_size = {8, 640, 400};
  record.setCurve("ILM", NdArray(DType::Float32, {8, 400}));
  return record.toValue();
}

}  // namespace

TEST(WorkspaceModel, DescribesEachKindOfVariable) {
  Dict plain;
  plain.set("a", 1);
  Dict notARecord;
  notARecord.set("curves", "text");
  Dict wrapped;
  wrapped.set("curve", curveRecord());
  struct Case {
    const char* what;
    Value value;
    QString kind;
    QString shape;
  };
  // A dict holding a record is described as that record, with the record's volume shape, while a
  // dict whose "curves" entry is text stays a plain dict. A one-element shape takes a trailing
  // comma, as in (14,).
  const Case cases[] = {
      {"volume", NdArray(DType::UInt8, {8, 640, 400}), "array", "(8, 640, 400)"},
      {"vector", NdArray(DType::Float64, {14}), "array", "(14,)"},
      {"record", curveRecord(), "curve record", "(8, 640, 400)"},
      {"wrapped record", Value(wrapped), "curve record", "(8, 640, 400)"},
      {"dict", Value(plain), "dict", ""},
      {"dict with bad curves", Value(notARecord), "dict", ""},
      {"number", 2.5, "double", ""},
      {"text", "hello", "text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VariableSummary summary = describeVariable(c.value);
    EXPECT_EQ(summary.kind, c.kind);
    EXPECT_EQ(summary.shape, c.shape);
  }
}

TEST(WorkspacePanel, ListsVariablesAndFollowsTheWorkspace) {
  QWidget host;
  // Parented to host, so the workspace and the panel are deleted with it at the end of the test.
  auto* workspace = new WorkspaceManager(&host);
  Dict first;
  first.set("oct", NdArray(DType::UInt16, {8, 640, 400}));
  workspace->update_workspace_data(first, "test");

  // Created after the first update, so the view must also show variables that already exist.
  auto* panel = new WorkspacePanel(workspace, &host);
  auto* view = panel->findChild<QTreeView*>("treeView_workspace");
  ASSERT_NE(view, nullptr);
  QAbstractItemModel* model = view->model();
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(model->index(0, WorkspaceModel::NameColumn).data().toString(), "oct");
  EXPECT_EQ(model->index(0, WorkspaceModel::KindColumn).data().toString(), "array");
  EXPECT_EQ(model->index(0, WorkspaceModel::ShapeColumn).data().toString(), "(8, 640, 400)");

  Dict second;
  second.set("seg", curveRecord());
  workspace->update_workspace_data(second, "test");
  // The new record joins as row 1, after "oct".
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(model->index(1, WorkspaceModel::KindColumn).data().toString(), "curve record");

  workspace->remove_variable("oct");
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(model->index(0, WorkspaceModel::NameColumn).data().toString(), "seg");
}

TEST(WorkspacePanel, DraggedRowCarriesTheVariableName) {
  QWidget host;
  auto* workspace = new WorkspaceManager(&host);
  Dict vars;
  vars.set("oct", NdArray(DType::UInt8, {2, 3, 4}));
  // "oct" is a prefix of "octa", so the mime text must hold the whole name of row 1.
  vars.set("octa", NdArray(DType::UInt8, {2, 3, 4}));
  workspace->update_workspace_data(vars, "test");
  auto* panel = new WorkspacePanel(workspace, &host);
  auto* view = panel->findChild<QTreeView*>("treeView_workspace");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->dragEnabled());

  // What the view hands to QDrag for the selected row: all of its cells.
  view->selectionModel()->select(view->model()->index(1, 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const QModelIndexList cells = view->selectionModel()->selectedIndexes();
  // One index per column, all of them in row 1.
  ASSERT_EQ(cells.size(), WorkspaceModel::ColumnCount);
  for (const QModelIndex& cell : cells) EXPECT_TRUE(cell.flags() & Qt::ItemIsDragEnabled);
  const std::unique_ptr<QMimeData> mime(view->model()->mimeData(cells));
  ASSERT_NE(mime, nullptr);
  // The cells of all columns yield a single name, not one name per cell.
  EXPECT_EQ(mime->text(), "ws.octa");
}
