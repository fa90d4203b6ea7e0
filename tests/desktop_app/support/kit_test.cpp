// Widget kit: flow layout placement, status dot colours, collapsible sections, spinner.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QSpinBox>
#include <QWheelEvent>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "desktop_app/ui/kit/flow_layout.h"
#include "desktop_app/ui/kit/loading_page.h"
#include "desktop_app/ui/kit/widgets.h"

namespace ldv::ui {
namespace {

// Fixed-size items whose sizes never depend on visibility, so the geometries are exact.
QSpacerItem* fixed_item(int w, int h) {
  return new QSpacerItem(w, h, QSizePolicy::Fixed, QSizePolicy::Fixed);
}

class FlowLayoutTest : public ::testing::Test {
 protected:
  // margin 10, horizontal spacing 12, vertical spacing 8
  FlowLayout layout{nullptr, 10, 12, 8};

  QRect geometry(int index) const { return layout.itemAt(index)->geometry(); }
};

TEST_F(FlowLayoutTest, PlacesItemsLeftToRightAndWrapsRows) {
  layout.addItem(fixed_item(100, 30));
  layout.addItem(fixed_item(100, 50));
  layout.addItem(fixed_item(100, 20));
  layout.addItem(fixed_item(250, 40));
  layout.setGeometry(QRect(0, 0, 340, 500));

  EXPECT_EQ(geometry(0), QRect(10, 10, 100, 30));
  EXPECT_EQ(geometry(1), QRect(122, 10, 100, 50));
  // The new row starts below the tallest item of the previous row.
  EXPECT_EQ(geometry(2), QRect(10, 68, 100, 20));
  EXPECT_EQ(geometry(3), QRect(10, 96, 250, 40));
  EXPECT_EQ(layout.heightForWidth(340), 96 + 40 + 10);
}

TEST_F(FlowLayoutTest, WrapsWhenTheItemPassesTheInclusiveRightEdge) {
  layout.addItem(fixed_item(100, 30));
  layout.addItem(fixed_item(100, 30));
  layout.addItem(fixed_item(100, 30));
  // Third item spans x 234..333. Width 345 gives right edge 334: it stays on the first row.
  layout.setGeometry(QRect(0, 0, 345, 200));
  EXPECT_EQ(geometry(2), QRect(234, 10, 100, 30));
  EXPECT_EQ(layout.heightForWidth(345), 10 + 30 + 10);
  // Width 344 gives right edge 333; x + w = 334 exceeds it, so the item wraps.
  layout.setGeometry(QRect(0, 0, 344, 200));
  EXPECT_EQ(geometry(2), QRect(10, 48, 100, 30));
  EXPECT_EQ(layout.heightForWidth(344), 48 + 30 + 10);
}

TEST_F(FlowLayoutTest, OverWideItemsTakeARowOfTheirOwnAtTheLeftEdge) {
  layout.addItem(fixed_item(200, 30));
  layout.addItem(fixed_item(40, 10));
  layout.addItem(fixed_item(300, 20));
  layout.setGeometry(QRect(5, 7, 80, 100));

  EXPECT_EQ(geometry(0), QRect(15, 17, 200, 30));
  EXPECT_EQ(geometry(1), QRect(15, 55, 40, 10));
  EXPECT_EQ(geometry(2), QRect(15, 73, 300, 20));
  // Measured from the rectangle's own top (7), bottom margin included.
  EXPECT_EQ(layout.heightForWidth(80), 66 + 20 + 10);
}

TEST_F(FlowLayoutTest, MeasuringLeavesGeometriesAlone) {
  layout.addItem(fixed_item(100, 30));
  layout.setGeometry(QRect(0, 0, 300, 100));
  ASSERT_EQ(geometry(0), QRect(10, 10, 100, 30));
  EXPECT_TRUE(layout.hasHeightForWidth());
  layout.heightForWidth(50);
  EXPECT_EQ(geometry(0), QRect(10, 10, 100, 30));
}

TEST_F(FlowLayoutTest, EmptyLayoutHeightIsTheMargins) {
  EXPECT_EQ(layout.heightForWidth(300), 20);
  EXPECT_EQ(layout.minimumSize(), QSize(20, 20));
}

TEST_F(FlowLayoutTest, MinimumSizeIsTheLargestItemPlusMarginsAndNothingExpands) {
  layout.addItem(fixed_item(100, 50));
  layout.addItem(fixed_item(250, 40));
  EXPECT_EQ(layout.minimumSize(), QSize(270, 70));
  EXPECT_EQ(layout.sizeHint(), layout.minimumSize());
  EXPECT_EQ(layout.expandingDirections(), Qt::Orientations());
}

TEST(FlowLayoutLifetime, DestructionSchedulesRemainingWidgetsForDeletion) {
  QWidget host;
  auto* flow = new FlowLayout(&host);
  QPointer<QWidget> kept = new QWidget;
  QPointer<QWidget> taken = new QWidget;
  flow->addWidget(taken);
  flow->addWidget(kept);
  delete flow->takeAt(0);  // no longer the layout's item
  delete flow;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(kept.isNull());
  EXPECT_FALSE(taken.isNull());
}

TEST(StatusDot, ColoursFollowTheStateWithIdleForAnythingElse) {
  struct Case {
    const char* state;
    const char* colour;
  };
  const Case cases[] = {
      {"idle", "#716F9E"},      {"recording", "#FF4D7D"}, {"training", "#7868E8"},
      {"inference", "#1AC7B2"}, {"paused", "#F5A524"},    {"loading", "#716F9E"},
      {"", "#716F9E"},          {"Recording", "#716F9E"},
  };
  StatusDot dot;
  EXPECT_EQ(dot.state(), "idle");
  EXPECT_EQ(dot.size(), QSize(10, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(StatusDot::color_for_state(c.state), c.colour);
    dot.set_state(c.state);
    EXPECT_EQ(dot.state(), c.state);
    EXPECT_TRUE(dot.styleSheet().contains(c.colour));
  }
}

TEST(KitWidgets, CarryTheirStyleSheetObjectNames) {
  QWidget host;
  EXPECT_EQ(make_separator(&host)->objectName(), "Separator");
  EXPECT_EQ(make_separator(&host)->frameShape(), QFrame::HLine);
  EXPECT_EQ(make_vseparator(&host)->objectName(), "VSeparator");
  EXPECT_EQ(make_vseparator(&host)->frameShape(), QFrame::VLine);
  EXPECT_EQ(SectionTitle("Datasets").objectName(), "SectionTitle");
  EXPECT_EQ(FormLabel("Device").objectName(), "FormLabel");

  Card card(7, 3);
  EXPECT_EQ(card.objectName(), "Card");
  EXPECT_EQ(card.content_layout()->contentsMargins(), QMargins(7, 7, 7, 7));
  EXPECT_EQ(card.content_layout()->spacing(), 3);
  Card default_card;
  EXPECT_EQ(default_card.content_layout()->contentsMargins(), QMargins(18, 18, 18, 18));
  EXPECT_EQ(default_card.content_layout()->spacing(), 12);
}

TEST(KitWidgets, FormRowPutsTheCaptionAboveTheWidget) {
  auto* field = new QLabel("value");
  std::unique_ptr<QWidget> row(form_row("Batch size", field));
  auto* layout = qobject_cast<QVBoxLayout*>(row->layout());
  ASSERT_NE(layout, nullptr);
  ASSERT_EQ(layout->count(), 2);
  auto* caption = qobject_cast<FormLabel*>(layout->itemAt(0)->widget());
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text(), "Batch size");
  EXPECT_EQ(layout->itemAt(1)->widget(), field);
  EXPECT_EQ(layout->contentsMargins(), QMargins());
  EXPECT_EQ(layout->spacing(), 4);
}

TEST(CollapsibleSection, ClickingTheHeaderTogglesContentAndArrow) {
  CollapsibleSection section("Advanced");
  auto* inner = new QLabel("inner");
  section.add_widget(inner);
  EXPECT_EQ(section.content_layout()->indexOf(inner), 0);
  EXPECT_EQ(section.header()->objectName(), "CollapseHeader");
  EXPECT_EQ(section.header()->text(), "Advanced");

  EXPECT_FALSE(section.is_expanded());
  EXPECT_TRUE(section.content()->isHidden());
  EXPECT_EQ(section.header()->arrowType(), Qt::RightArrow);

  section.header()->click();
  EXPECT_TRUE(section.is_expanded());
  EXPECT_FALSE(section.content()->isHidden());
  EXPECT_EQ(section.header()->arrowType(), Qt::DownArrow);

  section.header()->click();
  EXPECT_FALSE(section.is_expanded());
  EXPECT_TRUE(section.content()->isHidden());
  EXPECT_EQ(section.header()->arrowType(), Qt::RightArrow);
}

TEST(CollapsibleSection, SetExpandedDrivesButtonAndContent) {
  CollapsibleSection section("Advanced", true);
  EXPECT_TRUE(section.header()->isChecked());
  EXPECT_FALSE(section.content()->isHidden());
  section.set_expanded(false);
  EXPECT_FALSE(section.header()->isChecked());
  EXPECT_TRUE(section.content()->isHidden());
  EXPECT_EQ(section.header()->arrowType(), Qt::RightArrow);
}

TEST(Spinner, AdvancesSixDegreesWrappingAt360) {
  Spinner spinner;
  EXPECT_EQ(spinner.size(), QSize(56, 56));
  spinner.advance();
  EXPECT_EQ(spinner.angle(), 6);
  for (int i = 1; i < 60; ++i) spinner.advance();
  EXPECT_EQ(spinner.angle(), 0);
  spinner.advance();
  EXPECT_EQ(spinner.angle(), 6);
}

TEST(Spinner, AnimatesOnlyWhileShown) {
  QWidget page;
  auto* spinner = new Spinner(40, 3, &page);
  EXPECT_FALSE(spinner->is_animating());
  page.show();
  EXPECT_TRUE(spinner->is_animating());
  page.hide();  // hiding the page hides the spinner with it
  EXPECT_FALSE(spinner->is_animating());
  page.show();
  spinner->hide();
  EXPECT_FALSE(spinner->is_animating());
}

QImage render_spinner(Spinner& spinner) {
  QImage image(spinner.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

TEST(Spinner, ArcStartsAtTwelveAndRunsClockwise) {
  Spinner spinner;  // diameter 56, line width 4: the ring's centre line is 5 px inside the box
  const QImage image = render_spinner(spinner);
  const auto alpha_at = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
  const QColor top = image.pixelColor(28, 5);
  EXPECT_GT(top.alpha(), 150);  // the arc
  EXPECT_GT(top.blue(), top.red());
  EXPECT_GT(alpha_at(51, 28), 150);  // three o'clock lies inside the 110-degree sweep
  EXPECT_LT(alpha_at(5, 28), 100);   // nine o'clock: only the faint track
  EXPECT_GT(alpha_at(5, 28), 0);
  EXPECT_LT(alpha_at(28, 51), 100);  // six o'clock: only the faint track
  EXPECT_EQ(alpha_at(28, 28), 0);    // the centre stays transparent
}

TEST(Spinner, ArcTurnsClockwiseAsTheAngleGrows) {
  Spinner spinner;
  for (int i = 0; i < 15; ++i) spinner.advance();  // 90 degrees: the arc now starts at three
  const QImage image = render_spinner(spinner);
  const auto alpha_at = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
  EXPECT_LT(alpha_at(28, 5), 100);   // twelve o'clock left behind
  EXPECT_GT(alpha_at(28, 51), 150);  // six o'clock reached
  EXPECT_LT(alpha_at(5, 28), 100);
}

TEST(LoadingPage, ShowsTheMessageUnderTheSpinner) {
  LoadingPage page;
  EXPECT_EQ(page.objectName(), "LoadingPage");
  EXPECT_EQ(page.message(), QString::fromUtf8("Loading project\u2026"));
  page.set_message(QString::fromUtf8("Loading Racer\u2026"));
  EXPECT_EQ(page.message(), QString::fromUtf8("Loading Racer\u2026"));
  auto* label = page.findChild<QLabel*>("LoadingLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), page.message());
  EXPECT_NE(page.spinner(), nullptr);
}

}  // namespace
}  // namespace ldv::ui

namespace ldv::ui {
namespace {

// Scrolling a page past a field must not change the field; once the user focused it, the wheel
// is the field's.
TEST(WheelGuard, UnfocusedFieldsPassTheWheelToThePage) {
  QScrollArea area;
  area.resize(300, 200);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* spin = new QSpinBox(page);
  spin->setRange(0, 100);
  spin->setValue(50);
  ignore_wheel_unless_focused(spin);
  layout->addWidget(spin);
  layout->addSpacing(2000);
  area.setWidget(page);
  area.show();
  QApplication::processEvents();
  spin->clearFocus();  // a shown window focuses its first field
  ASSERT_FALSE(spin->hasFocus());

  const auto wheel_down = [&] {
    QWheelEvent event(QPointF(10, 10), spin->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(spin, &event);
    return event.isAccepted();
  };
  // Left unaccepted, a wheel from the mouse goes on to the scroll area (the desktop test scrolls
  // pages over such fields for real).
  EXPECT_FALSE(wheel_down());
  EXPECT_EQ(spin->value(), 50);

  spin->setFocus();
  ASSERT_TRUE(spin->hasFocus());
  wheel_down();
  EXPECT_EQ(spin->value(), 49);
}

}  // namespace
}  // namespace ldv::ui
