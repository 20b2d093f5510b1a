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
#include <QRawFont>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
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


// ---- the text layer ----
//
// Qt's PDF writer names, for every glyph it embeds, the lowest code point that the font's cmap
// maps to that glyph. Noto CJK draws many ideographs with the glyph of a radical that sorts
// earlier (工 U+5DE5 and ⼯ U+2F2F share one), so a reader would extract radicals and a search
// for "工作模式" would find nothing. Each such entry of the PDF's ToUnicode maps is rewritten
// with the character the guide holds for that glyph. The maps are plain text of fixed-width
// codes, so the file keeps its length and its cross-reference table stays right.

// The PostScript name of a font (name table, name 6): what the PDF's /BaseFont says.
QString PostScriptName(const QRawFont& font) {
  const QByteArray table = font.fontTable("name");
  auto u16 = [&](qsizetype at) {
    return at >= 0 && at + 2 <= table.size() ? (uchar(table[at]) << 8) | uchar(table[at + 1]) : -1;
  };
  const int count = u16(2);
  const int strings = u16(4);
  for (int i = 0; i < count && strings >= 0; ++i) {
    const qsizetype record = 6 + 12 * qsizetype(i);
    const int platform = u16(record);
    const int length = u16(record + 8);
    const int offset = u16(record + 10);
    if (u16(record + 6) != 6 || length <= 0 || offset < 0) continue;
    const QByteArray raw = table.mid(strings + offset, length);
    if (raw.size() != length) continue;
    if (platform == 1) return QString::fromLatin1(raw);
    QString name;  // platforms 0 and 3: UTF-16, big-endian
    for (qsizetype k = 0; k + 1 < raw.size(); k += 2) {
      name += QChar(char16_t((uchar(raw[k]) << 8) | uchar(raw[k + 1])));
    }
    return name;
  }
  return {};
}

// One font of the document: its glyphs, and for each glyph the first character of the guide
// that the font draws with it.
struct TypedFont {
  QRawFont raw;
  std::map<quint32, char16_t> typed;
};

quint32 GlyphOf(const QRawFont& font, char16_t c) {
  const QChar ch(c);
  quint32 glyph = 0;
  int count = 1;
  return font.glyphIndexesForChars(&ch, 1, &glyph, &count) && count == 1 ? glyph : 0;
}

// The fonts the document's text is set in, by PostScript name.
std::map<QString, TypedFont> DocumentFonts(const QTextDocument& doc, const QString& text) {
  std::set<char16_t> chars;
  for (QChar c : text) {
    if (!c.isSurrogate()) chars.insert(c.unicode());
  }
  std::map<QString, TypedFont> fonts;
  auto add = [&](const QFont& font) {
    const QRawFont raw = QRawFont::fromFont(font);
    const QString name = PostScriptName(raw);
    if (!raw.isValid() || name.isEmpty() || fonts.count(name) != 0) return;
    TypedFont& entry = fonts[name];
    entry.raw = raw;
    for (char16_t c : chars) {
      if (const quint32 glyph = GlyphOf(raw, c); glyph != 0) entry.typed.emplace(glyph, c);
    }
  };
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      add(it.fragment().charFormat().font().resolve(doc.defaultFont()));
    }
  }
  return fonts;
}

// Rewrites the destination codes of one ToUnicode map in place; the number rewritten.
int RetypeCMap(char* begin, char* end, const TypedFont& font, const std::set<char16_t>& typed) {
  int changed = 0;
  auto retype = [&](char* code) {  // "<XXXX>": four hexadecimal digits
    bool ok = false;
    const char16_t c = char16_t(QByteArray(code + 1, 4).toUInt(&ok, 16));
    if (!ok || typed.count(c) != 0) return;
    const auto found = font.typed.find(GlyphOf(font.raw, c));
    if (found == font.typed.end()) return;
    const QByteArray hex = QByteArray::number(found->second, 16).toUpper().rightJustified(4, '0');
    std::copy(hex.begin(), hex.end(), code + 1);
    ++changed;
  };
  // The codes of a line: "<src> <dst>" (bfchar), "<lo> <hi> [<dst> ...]" or "<lo> <lo> <dst>"
  // (bfrange; a longer range with one start code is left as it is).
  enum { kNone, kChars, kRanges } section = kNone;
  for (char* line = begin; line < end;) {
    char* next = std::find(line, end, '\n');
    const QByteArray text(line, next - line);
    if (text.endsWith("beginbfchar")) {
      section = kChars;
    } else if (text.endsWith("beginbfrange")) {
      section = kRanges;
    } else if (text.startsWith("endbf")) {
      section = kNone;
    } else if (section != kNone) {
      std::vector<char*> codes;
      for (char* at = line; at + 6 <= next; ++at) {
        if (at[0] == '<' && at[5] == '>') codes.push_back(at);
      }
      const bool list = text.contains('[');
      if (section == kChars && codes.size() == 2) {
        retype(codes[1]);
      } else if (section == kRanges && list) {
        for (size_t i = 2; i < codes.size(); ++i) retype(codes[i]);
      } else if (section == kRanges && codes.size() == 3 &&
                 std::equal(codes[0], codes[0] + 6, codes[1])) {
        retype(codes[2]);
      }
    }
    line = next + 1;
  }
  return changed;
}

// The ToUnicode maps of the written file, each retyped by the font that uses it.
bool RetypeTextLayer(const QString& path, const QTextDocument& doc) {
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) return false;
  QByteArray pdf = file.readAll();
  const QString text = doc.toPlainText();
  std::set<char16_t> typed;
  for (QChar c : text) typed.insert(c.unicode());
  const std::map<QString, TypedFont> fonts = DocumentFonts(doc, text);
  static const QRegularExpression kFont(
      QStringLiteral("/BaseFont /([^\\s/]+)[^>]*?/ToUnicode (\\d+) 0 R"));
  int changed = 0;
  for (auto m = kFont.globalMatch(QString::fromLatin1(pdf)); m.hasNext();) {
    const QRegularExpressionMatch font = m.next();
    const auto known = fonts.find(font.captured(1));
    const QByteArray object = "\n" + font.captured(2).toLatin1() + " 0 obj";
    const qsizetype at = pdf.indexOf(object);
    const qsizetype from = at < 0 ? -1 : pdf.indexOf("stream\n", at);
    const qsizetype to = from < 0 ? -1 : pdf.indexOf("endstream", from);
    if (known == fonts.end() || to < 0) {
      std::fprintf(stderr, "helpdoc: the text of font %s is left as written\n",
                   qPrintable(font.captured(1)));
      continue;
    }
    changed += RetypeCMap(pdf.data() + from, pdf.data() + to, known->second, typed);
  }
  if (!file.seek(0) || file.write(pdf) != pdf.size()) return false;
  std::printf("helpdoc: %d glyphs named by the characters typed\n", changed);
  return true;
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
  // Each character keeps the glyph of its own cmap entry, which the PDF's text layer can name:
  // shaping gives "250" after "QH" glyph variants that no code point maps to.
  font.setStyleStrategy(QFont::PreferNoShaping);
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

  {
    QPdfWriter writer(output);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setTitle(doc.begin().text());
    writer.setCreator(QStringLiteral("qhctool"));
    doc.print(&writer);
  }  // the file is whole once the writer is gone
  if (!RetypeTextLayer(output, doc)) {
    std::fprintf(stderr, "helpdoc: cannot rewrite the text layer of %s\n", argv[2]);
    return 1;
  }
  std::printf("helpdoc: %s, %d pages, %d pictures\n", argv[2], doc.pageCount(), pictures);
  return 0;
}
