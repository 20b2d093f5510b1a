// Turns the Markdown user guide into the PDF that the settings menu opens. Runs at build time,
// headless: Qt's own text document lays the guide out and its PDF writer prints it, so the help
// needs nothing beyond Qt Gui. Usage: helpdoc_pdf GUIDE.md OUTPUT.pdf
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <cstdio>
#include <vector>

namespace {

// Layout units are pixels at 96 dpi (fixed with Qt::AA_Use96Dpi); the page is A4.
constexpr qreal kDpi = 96.0;
constexpr qreal kMargin = 0.75 * kDpi;
constexpr qreal kBodyPointSize = 10.5;
constexpr int kLineHeightPercent = 130;

struct Picture {
  int position;
  QTextImageFormat format;
};

// Pictures wider than the text are scaled down to it; the PDF keeps their full pixels.
bool LoadPictures(QTextDocument& doc, const QString& folder, qreal textWidth, int* count) {
  std::vector<Picture> pictures;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      if (format.isImageFormat()) {
        pictures.push_back({it.fragment().position(), format.toImageFormat()});
      }
    }
  }
  for (Picture& picture : pictures) {
    const QString name = picture.format.name();
    const QImage image(folder + QLatin1Char('/') + name);
    if (image.isNull()) {
      std::fprintf(stderr, "helpdoc: cannot read the picture %s\n", qPrintable(name));
      return false;
    }
    doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    const qreal scale = qMin(1.0, textWidth / image.width());
    picture.format.setWidth(image.width() * scale);
    picture.format.setHeight(image.height() * scale);
    QTextCursor cursor(&doc);
    cursor.setPosition(picture.position);
    cursor.setPosition(picture.position + 1, QTextCursor::KeepAnchor);
    cursor.setCharFormat(picture.format);
  }
  *count = int(pictures.size());
  return true;
}

// Every chapter (second-level heading) starts on a new page; text gets room between lines, and
// code (commands, paths) the body's size instead of the system's fixed font size.
void SetPageStyle(QTextDocument& doc) {
  const QString fixedFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  std::vector<std::pair<int, int>> code;  // position, length
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format;
    format.setLineHeight(kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
    if (block.blockFormat().headingLevel() == 2) {
      format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    }
    QTextCursor(block).mergeBlockFormat(format);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().fontFamilies().toStringList().value(0) == fixedFamily) {
        code.emplace_back(fragment.position(), fragment.length());
      }
    }
  }
  QTextCharFormat codeFormat;
  codeFormat.setFontPointSize(kBodyPointSize * 0.9);
  for (const auto& [position, length] : code) {
    QTextCursor cursor(&doc);
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(codeFormat);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A build step never has a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: helpdoc_pdf GUIDE.md OUTPUT.pdf\n");
    return 2;
  }
  const QString input = QString::fromLocal8Bit(argv[1]);
  const QString output = QString::fromLocal8Bit(argv[2]);
  QFile guide(input);
  if (!guide.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "helpdoc: cannot read %s\n", argv[1]);
    return 1;
  }

  QTextDocument doc;
  QFont font(QStringList{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("sans-serif")});
  font.setPointSizeF(kBodyPointSize);
  doc.setDefaultFont(font);
  doc.setMarkdown(QString::fromUtf8(guide.readAll()));
  if (doc.isEmpty()) {
    std::fprintf(stderr, "helpdoc: %s is empty\n", argv[1]);
    return 1;
  }
  const QSizeF page = QPageSize(QPageSize::A4).sizePoints() * (kDpi / 72.0);
  QTextFrameFormat frame = doc.rootFrame()->frameFormat();
  frame.setMargin(kMargin);
  doc.rootFrame()->setFrameFormat(frame);
  int pictures = 0;
  if (!LoadPictures(doc, QFileInfo(input).absolutePath(), page.width() - 2 * kMargin, &pictures)) {
    return 1;
  }
  SetPageStyle(doc);
  doc.setPageSize(page);

  QPdfWriter writer(output);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  writer.setTitle(doc.begin().text());
  writer.setCreator(QStringLiteral("qhctool"));
  doc.print(&writer);
  std::printf("helpdoc: %s, %d pages, %d pictures\n", argv[2], doc.pageCount(), pictures);
  return 0;
}
