#include "desktop_app/ui/kit/rich_text_editor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop_app/utils/html_clean.h"

namespace ldv::ui {
namespace {

QFrame* make_rte_separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("RteSep");
  line->setFixedSize(1, 18);
  return line;
}

// Point sizes of the heading levels 1 to 3 (level 0: the document's own size).
constexpr int HEADING_POINTS[] = {0, 22, 18, 15};

}  // namespace

RichTextEditor::RichTextEditor(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  toolbar_ = new QFrame(this);
  toolbar_->setObjectName("RteToolbar");
  auto* bar = new QHBoxLayout(toolbar_);
  bar->setContentsMargins(6, 4, 6, 4);
  bar->setSpacing(2);

  format_combo_ = new QComboBox(toolbar_);
  format_combo_->setObjectName("RteFmtCombo");
  format_combo_->setAccessibleName("Block format");
  format_combo_->setFixedWidth(108);
  format_combo_->addItem("Paragraph", 0);
  format_combo_->addItem("Heading 1", 1);
  format_combo_->addItem("Heading 2", 2);
  format_combo_->addItem("Heading 3", 3);
  format_combo_->view()->setMinimumWidth(150);
  format_combo_->view()->setStyleSheet("QAbstractItemView::item { min-height: 34px; }");
  bar->addWidget(format_combo_);
  bar->addWidget(make_rte_separator(toolbar_));

  bold_ = make_button("B", "Bold (Ctrl+B)", true);
  QFont bold_face = bold_->font();
  bold_face.setBold(true);
  bold_->setFont(bold_face);
  italic_ = make_button("I", "Italic (Ctrl+I)", true);
  QFont italic_face = italic_->font();
  italic_face.setItalic(true);
  italic_->setFont(italic_face);
  underline_ = make_button("U", "Underline (Ctrl+U)", true);
  QFont underline_face = underline_->font();
  underline_face.setUnderline(true);
  underline_->setFont(underline_face);
  strike_ = make_button(QStringLiteral("S\u0336"), "Strikethrough", true);
  for (QToolButton* button : {bold_, italic_, underline_, strike_}) bar->addWidget(button);
  bar->addWidget(make_rte_separator(toolbar_));
  bullets_ = make_button(QStringLiteral("\u2022\u2261"), "Bullet list", false);
  numbers_ = make_button(QStringLiteral("1\u2261"), "Numbered list", false);
  bar->addWidget(bullets_);
  bar->addWidget(numbers_);
  bar->addStretch(1);
  layout->addWidget(toolbar_);

  editor_ = new QTextEdit(this);
  editor_->setObjectName("RteEditor");
  editor_->setAcceptRichText(true);
  editor_->setAccessibleName("Description");
  layout->addWidget(editor_, 1);

  // A user's choice, also of the entry already shown: after Return at the end of a heading the new
  // block is a paragraph that still types in the heading's font, and choosing "Paragraph" fixes it.
  // Typing goes on in the editor afterwards.
  connect(format_combo_, &QComboBox::activated, this, [this](int index) {
    apply_heading(format_combo_->itemData(index).toInt());
    editor_->setFocus();
  });
  connect(bold_, &QToolButton::clicked, this, &RichTextEditor::toggle_bold);
  connect(italic_, &QToolButton::clicked, this, &RichTextEditor::toggle_italic);
  connect(underline_, &QToolButton::clicked, this, &RichTextEditor::toggle_underline);
  connect(strike_, &QToolButton::clicked, this, &RichTextEditor::toggle_strike);
  connect(bullets_, &QToolButton::clicked, this, [this] { toggle_list(false); });
  connect(numbers_, &QToolButton::clicked, this, [this] { toggle_list(true); });
  connect(editor_, &QTextEdit::cursorPositionChanged, this, &RichTextEditor::sync_toolbar);
  connect(editor_, &QTextEdit::currentCharFormatChanged, this, &RichTextEditor::sync_toolbar);
}

QToolButton* RichTextEditor::make_button(const QString& text, const QString& tooltip, bool checkable) {
  auto* button = new QToolButton(toolbar_);
  button->setObjectName("RteToolBtn");
  button->setText(text);
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setCheckable(checkable);
  button->setFixedSize(30, 26);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

void RichTextEditor::setPlaceholderText(const QString& text) { editor_->setPlaceholderText(text); }

void RichTextEditor::setMinimumHeight(int height) { editor_->setMinimumHeight(height); }

QString RichTextEditor::to_html() const {
  return QString::fromStdString(utils::qt_html_to_ck(editor_->toHtml().toStdString()));
}

void RichTextEditor::apply_heading(int level) {
  QTextCursor cursor = editor_->textCursor();
  cursor.beginEditBlock();
  QTextBlockFormat block = cursor.blockFormat();
  block.setHeadingLevel(level);
  cursor.setBlockFormat(block);
  QTextCharFormat chars;
  if (level == 0) {
    chars.clearProperty(QTextFormat::FontPointSize);
    chars.setFontWeight(QFont::Normal);
  } else {
    chars.setFontPointSize(HEADING_POINTS[level]);
    chars.setFontWeight(QFont::Bold);
  }
  QTextCursor whole(cursor.block());
  whole.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  if (level == 0) {
    // Merging cannot remove a property: take the size off each fragment explicitly.
    QTextBlock text_block = cursor.block();
    for (auto it = text_block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      QTextCursor part(editor_->document());
      part.setPosition(fragment.position());
      part.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      QTextCharFormat format = fragment.charFormat();
      format.clearProperty(QTextFormat::FontPointSize);
      format.setFontWeight(QFont::Normal);
      part.setCharFormat(format);
    }
  } else {
    whole.mergeCharFormat(chars);
  }
  QTextCharFormat current = editor_->currentCharFormat();
  if (level == 0) current.clearProperty(QTextFormat::FontPointSize);
  current.merge(chars);
  editor_->setCurrentCharFormat(current);
  cursor.endEditBlock();
  editor_->setFocus();
}

void RichTextEditor::toggle_bold() {
  QTextCharFormat format;
  format.setFontWeight(editor_->currentCharFormat().fontWeight() == QFont::Bold ? QFont::Normal : QFont::Bold);
  editor_->mergeCurrentCharFormat(format);
  editor_->setFocus();
  sync_toolbar();
}

void RichTextEditor::toggle_italic() {
  QTextCharFormat format;
  format.setFontItalic(!editor_->currentCharFormat().fontItalic());
  editor_->mergeCurrentCharFormat(format);
  editor_->setFocus();
  sync_toolbar();
}

void RichTextEditor::toggle_underline() {
  QTextCharFormat format;
  format.setFontUnderline(!editor_->currentCharFormat().fontUnderline());
  editor_->mergeCurrentCharFormat(format);
  editor_->setFocus();
  sync_toolbar();
}

void RichTextEditor::toggle_strike() {
  QTextCharFormat format;
  format.setFontStrikeOut(!editor_->currentCharFormat().fontStrikeOut());
  editor_->mergeCurrentCharFormat(format);
  editor_->setFocus();
  sync_toolbar();
}

void RichTextEditor::toggle_list(bool numbered) {
  const QTextListFormat::Style style = numbered ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc;
  QTextCursor cursor = editor_->textCursor();
  cursor.beginEditBlock();
  if (QTextList* list = cursor.currentList(); list && list->format().style() == style) {
    const QTextBlock block = cursor.block();
    list->remove(block);
    QTextBlockFormat plain;
    plain.setIndent(0);
    cursor.setBlockFormat(plain);
  } else {
    cursor.createList(style);
  }
  cursor.endEditBlock();
  editor_->setFocus();
}

void RichTextEditor::sync_toolbar() {
  const QTextCharFormat format = editor_->currentCharFormat();
  bold_->setChecked(format.fontWeight() == QFont::Bold);
  italic_->setChecked(format.fontItalic());
  underline_->setChecked(format.fontUnderline());
  strike_->setChecked(format.fontStrikeOut());
  const int level = editor_->textCursor().blockFormat().headingLevel();
  const int index = format_combo_->findData(level >= 0 && level <= 3 ? level : 0);
  const QSignalBlocker quiet(format_combo_);
  format_combo_->setCurrentIndex(index < 0 ? 0 : index);
}

}  // namespace ldv::ui
