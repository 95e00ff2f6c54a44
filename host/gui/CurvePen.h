#pragma once

#include <QColor>
#include <QString>

namespace varnel {

// How CurveEditorPlot draws one curve.
struct CurvePen {
  QColor color{Qt::white};
  double width = 3;
  Qt::PenStyle style = Qt::SolidLine;
  // "finite": non-finite values break the line; "all": the line joins the
  // finite values across the gaps.
  QString connect = QStringLiteral("finite");
  bool isVisible = true;
};

}  // namespace varnel
