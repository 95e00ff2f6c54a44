// Draws the workbench's toolbar icons as PNG files into the given folder.
// Run by hand when a picture changes; the PNGs are kept in the repository.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Colours shared by several icons.
const QColor kBlue(0x1e, 0x6f, 0xd9);
const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kGrey(0x70, 0x70, 0x70);
const QColor kAmber(0xf2, 0xa9, 0x00);
const QColor kOlive(0x7a, 0x6a, 0x3a);

// Draws a filled triangle whose point is at tip; its base is centred size back along dir and spans
// 0.6*size to each side along n, which is dir turned a quarter turn. For tip (24, 5), dir (0, -1)
// and size 9, n is (1, 0) and the base corners are (29.4, 14) and (18.6, 14). dir is used as
// given, so only a unit vector keeps size in pixels.
void arrowHead(QPainter& p, QPointF tip, QPointF dir, double size) {
  const QPointF n(-dir.y(), dir.x());
  p.drawPolygon(QPolygonF{tip, tip - dir * size + n * size * 0.6, tip - dir * size - n * size * 0.6});
}

// Normalises the direction so arrowHead gets a unit vector, and stops the shaft 0.8*head short of
// the tip so the shaft's cap stays hidden under the head.
void arrow(QPainter& p, QPointF from, QPointF to, double head) {
  QPointF d = to - from;
  const double len = std::hypot(d.x(), d.y());
  d /= len;
  p.drawLine(from, to - d * head * 0.8);
  arrowHead(p, to, d, head);
}

// Four arrows from the centre to the corners (outward) or the other way.
void cornerArrows(QPainter& p, bool outward) {
  p.setPen(QPen(kBlue, 4, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(kBlue);
  // On the 48-pixel canvas each arrow runs between a corner and the point 30% of the way from the
  // centre to it; for corner (5, 5) that point is (18.3, 18.3).
  const QPointF c(24, 24);
  for (QPointF corner : {QPointF(5, 5), QPointF(43, 5), QPointF(5, 43), QPointF(43, 43)}) {
    const QPointF inner = c + (corner - c) * 0.3;
    outward ? arrow(p, inner, corner, 9) : arrow(p, corner, inner, 9);
  }
}

// A grey frame holding two blue panes with a thin grey divider; horizontalBar true stacks the
// panes top and bottom, false places them side by side.
void layoutPanes(QPainter& p, bool horizontalBar) {
  p.setPen(QPen(kGrey, 3));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(4, 4, 40, 40));
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  if (horizontalBar) {
    p.drawRect(QRectF(8, 8, 32, 13));
    p.drawRect(QRectF(8, 27, 32, 13));
    p.setBrush(kGrey);
    p.drawRect(QRectF(6, 23, 36, 2));
  } else {
    p.drawRect(QRectF(8, 8, 13, 32));
    p.drawRect(QRectF(27, 8, 13, 32));
    p.setBrush(kGrey);
    p.drawRect(QRectF(23, 6, 2, 36));
  }
}

// The word fills the top 18 pixels; below it go two arrows pointing down when down is true, or two
// arrows pointing right otherwise.
void wordWithArrows(QPainter& p, const QString& word, bool down) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(14);
  f.setBold(true);
  p.setFont(f);
  p.setPen(kGreen);
  p.drawText(QRectF(0, 2, 48, 18), Qt::AlignCenter, word);
  p.setPen(QPen(kGreen, 3, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(kGreen);
  if (down) {
    arrow(p, QPointF(16, 22), QPointF(16, 45), 7);
    arrow(p, QPointF(32, 22), QPointF(32, 45), 7);
  } else {
    arrow(p, QPointF(4, 28), QPointF(44, 28), 7);
    arrow(p, QPointF(4, 40), QPointF(44, 40), 7);
  }
}

void chasingArrows(QPainter& p, const QColor& colour) {
  p.setPen(QPen(colour, 5, Qt::SolidLine, Qt::FlatCap));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(9, 9, 30, 30);
  // Qt arc angles are in sixteenths of a degree, so each call draws 140 degrees, from 20 and from
  // 200, leaving two 40-degree gaps on a ring of radius 15 around (24, 24).
  p.drawArc(ring, 20 * 16, 140 * 16);
  p.drawArc(ring, 200 * 16, 140 * 16);
  // The heads sit at 160 and 340 degrees, where the arcs end going anticlockwise; sine is
  // subtracted because screen y grows downward, and each direction is the circle's tangent there
  // with y flipped the same way.
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  // Heads at the ends of both arcs, pointing along the circle (anticlockwise).
  arrowHead(p, QPointF(24 + 15 * std::cos(160 * M_PI / 180), 24 - 15 * std::sin(160 * M_PI / 180)), QPointF(-0.34, 0.94), 10);
  arrowHead(p, QPointF(24 + 15 * std::cos(340 * M_PI / 180), 24 - 15 * std::sin(340 * M_PI / 180)), QPointF(0.34, -0.94), 10);
}

// A wide box at the top right, a tall box at the bottom left and a curved link between them;
// filled marks the on state.
void transposeShapes(QPainter& p, bool filled) {
  p.setPen(QPen(kBlue, 3));
  p.setBrush(filled ? QBrush(kBlue) : QBrush(Qt::NoBrush));
  p.drawRect(QRectF(20, 5, 23, 10));
  p.drawRect(QRectF(5, 20, 10, 23));
  // The bend joins the tall box's top to the wide box's left end; the brush is cleared first so
  // the curve is not filled.
  QPainterPath bend;
  bend.moveTo(10, 17);
  bend.cubicTo(10, 10, 11, 10, 17, 10);
  p.setBrush(Qt::NoBrush);
  p.drawPath(bend);
}

// A 26-pixel disc with a black rim, sized for the 32-pixel icons.
void disc(QPainter& p, const QColor& colour) {
  p.setPen(QPen(Qt::black, 2.5));
  p.setBrush(colour);
  p.drawEllipse(QRectF(3, 3, 26, 26));
}

// One output picture: name becomes name.png, size is the side of the square in pixels, palette
// asks for 8-bit indexed output, and draw paints onto the cleared image.
struct IconDrawing {
  const char* name;
  int size;
  bool palette;
  std::function<void(QPainter&)> draw;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // Exactly one argument, the output folder; 2 means bad usage and 1 a failed write.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons OUTPUT_FOLDER\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  const IconDrawing icons[] = {
      {"windowIcon", 48, false,
       [](QPainter& p) {
         QFont f(QStringLiteral("DejaVu Sans"));
         f.setPixelSize(15);
         f.setBold(true);
         p.setFont(f);
         p.setPen(kBlue);
         p.drawText(QRectF(0, 14, 48, 20), Qt::AlignCenter, QStringLiteral("OCT"));
         p.setPen(QPen(QColor(0x30, 0x30, 0x30), 3));
         p.setBrush(QColor(255, 255, 255, 60));
         p.drawEllipse(QRectF(6, 6, 30, 30));
         p.setPen(QPen(QColor(0x30, 0x30, 0x30), 6, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(32, 32), QPointF(44, 44));
       }},
      {"hlayout", 48, true, [](QPainter& p) { layoutPanes(p, true); }},
      {"vlayout", 48, true, [](QPainter& p) { layoutPanes(p, false); }},
      {"fast", 48, false, [](QPainter& p) { wordWithArrows(p, QStringLiteral("FAST"), false); }},
      {"slow", 48, false, [](QPainter& p) { wordWithArrows(p, QStringLiteral("SLOW"), true); }},
      {"normalSize", 48, true,
       [](QPainter& p) {
         p.setPen(QPen(kGrey, 3));
         p.drawRect(QRectF(6, 6, 36, 36));
         p.setPen(Qt::NoPen);
         p.setBrush(kBlue);
         p.drawRect(QRectF(14, 14, 20, 20));
       }},
      {"reset", 32, true,
       [](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(0x00, 0x80, 0x80));
         p.drawEllipse(QRectF(1, 1, 30, 30));
         p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::FlatCap));
         p.setBrush(Qt::NoBrush);
         p.drawArc(QRectF(8, 8, 16, 16), 100 * 16, 290 * 16);
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         arrowHead(p, QPointF(12, 7), QPointF(-1, 0.2), 6);
       }},
      {"OFF", 32, true, [](QPainter& p) { disc(p, QColor(0xd0, 0x20, 0x20)); }},
      {"ON", 32, true, [](QPainter& p) { disc(p, QColor(0x20, 0xb0, 0x30)); }},
      {"run", 48, true, [](QPainter& p) { chasingArrows(p, kAmber); }},
      {"run-disabled", 48, true, [](QPainter& p) { chasingArrows(p, kOlive); }},
      {"transpose-on", 48, true, [](QPainter& p) { transposeShapes(p, true); }},
      {"transpose-off", 48, true, [](QPainter& p) { transposeShapes(p, false); }},
      {"expand", 48, false, [](QPainter& p) { cornerArrows(p, true); }},
      {"collapse", 48, false, [](QPainter& p) { cornerArrows(p, false); }},
  };
  for (const IconDrawing& icon : icons) {
    // Filling with transparent leaves every pixel a drawing does not touch clear.
    QImage image(icon.size, icon.size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
      // The painter lives in its own block so painting ends before the image is converted and
      // saved.
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      icon.draw(p);
    }
    // Indexed output uses threshold dithering for colour and alpha, so antialiased edges become
    // fully opaque or fully clear instead of dithered patterns.
    if (icon.palette) image = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::ThresholdAlphaDither | Qt::AvoidDither);
    const QString path = out.filePath(QString::fromLatin1(icon.name) + QStringLiteral(".png"));
    // The first file that cannot be written stops the run, and later icons are not drawn.
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
