// The installer window offscreen: frames, texts, fonts, colours, keys,
// buttons, the alert and the icon.

#include "window/installer_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/messages.h"
#include "window/anchor_layout.h"
#include "window/icon_view.h"
#include "window/progress_bar.h"
#include "window/spinner.h"

namespace morvane {
namespace {

// All three calls go into one list, so a comparison checks their order and their number as well as
// which of them came.
class RecordingTarget final : public ButtonTarget {
 public:
  void primaryAction() override { calls.push_back("primaryAction"); }
  void closeWindow() override { calls.push_back("closeWindow"); }
  void cancel() override { calls.push_back("cancel"); }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// Runs `whenModal` on the modal widget as soon as one is shown. The returned
// timer lives until the caller drops it.
std::unique_ptr<QTimer> onModal(std::function<void(QWidget*)> whenModal) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(5);
  // `runAlert` blocks its caller in an event loop of its own, so a test can act on the alert only
  // from something that fires inside that loop. The timer polls every 5 ms for a modal widget. The
  // lambda holds a plain pointer to the timer, which owns the connection, so there is no ownership
  // cycle.
  QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), whenModal] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // Stopped before the callback, which may itself process events; another tick would otherwise
      // run it a second time.
      t->stop();
      whenModal(modal);
    }
  });
  timer->start();
  return timer;
}

// Each test gets a fresh window that is shown, active and laid out. Tests that need another name
// or icon build a second window and pass it to `open`, which gives it the same recording target.
class InstallerWindowTest : public testing::Test {
 protected:
  void SetUp() override { open(window); }

  void open(InstallerWindow& w) {
    w.setButtonTarget(target);
    w.showWindow();
    // A fatal failure here leaves only `open`. When it comes from `SetUp`, GoogleTest skips the
    // test body; for a second window opened inside a test, the body goes on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    relayout(w);
  }

  // Runs the pass that a text change schedules.
  static void relayout(InstallerWindow& w) {
    // Pending events are delivered first, then the layout is activated, so the geometry a test
    // reads next belongs to the current text.
    QCoreApplication::processEvents();
    w.anchorLayout()->activate();
  }

  // The fixture owns the target and declares it before the window, so it is destroyed after the
  // window.
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  InstallerWindow window{"MORVANE", applicationIcon()};
};

// Edges are computed as position plus size, because `QRect::bottom()` and `right()` return one
// less than that. An edge of 496 here is the coordinate just past the widget's last pixel.
int bottomOf(const QWidget* w) { return w->y() + w->height(); }
int rightOf(const QWidget* w) { return w->x() + w->width(); }
// Dividing by 2.0 keeps the half pixel of an odd height.
double centreYOf(const QWidget* w) { return w->y() + w->height() / 2.0; }

// The numbers follow from a 520 x 330 window with side margins of 24: content runs from 24 to 496,
// which is 472 wide. The icon ends at 28 + 56 = 84 and its centre is 56. Cancel is 90 wide, the
// action button 120, with a gap of 10 between them.
TEST_F(InstallerWindowTest, FramesFollowTheAnchorTable) {
  EXPECT_EQ(window.iconView()->geometry(), QRect(24, 28, 56, 56));

  const QLabel* title = window.titleLabel();
  EXPECT_EQ(title->x(), 96);
  // Widgets sit on whole pixels. A title 25 high centred on 56 would start at 43.5, so its real
  // centre is 55.5 or 56.5.
  EXPECT_NEAR(centreYOf(title), 56, 0.5);
  EXPECT_EQ(title->width(), title->sizeHint().width()) << "a short title keeps its own width";
  EXPECT_EQ(title->height(), title->sizeHint().height());

  const QLabel* status = window.statusLabel();
  EXPECT_EQ(status->x(), 24);
  EXPECT_EQ(rightOf(status), 496);
  EXPECT_EQ(status->y(), 84 + 22);
  EXPECT_EQ(status->height(), status->sizeHint().height());

  const QLabel* detail = window.detailLabel();
  EXPECT_EQ(detail->x(), 24);
  EXPECT_EQ(rightOf(detail), 496);
  EXPECT_EQ(detail->y(), bottomOf(status) + 8);
  EXPECT_EQ(detail->height(), detail->heightForWidth(472));

  const QWidget* bar = window.progress();
  // The bar and the spinner both hang from the detail label and share its left edge, so they
  // overlap. Both are hidden at this point, and the layout must place them all the same.
  EXPECT_EQ(bar->geometry(), QRect(24, bottomOf(detail) + 14, 472, 8));

  const QWidget* spinner = window.spinner();
  EXPECT_EQ(spinner->geometry(), QRect(QPoint(24, bottomOf(detail) + 10), spinner->sizeHint()));

  const QPushButton* cancel = window.cancelButton();
  EXPECT_EQ(cancel->x(), 406);
  EXPECT_EQ(rightOf(cancel), 496);
  EXPECT_EQ(bottomOf(cancel), 310);
  EXPECT_EQ(cancel->height(), cancel->sizeHint().height());

  const QPushButton* action = window.actionButton();
  EXPECT_EQ(action->x(), 276);
  EXPECT_EQ(rightOf(action), 396);
  EXPECT_DOUBLE_EQ(centreYOf(action), centreYOf(cancel));

  const AnchorResolution& resolution = window.anchorLayout()->lastResolution();
  EXPECT_TRUE(resolution.ok());
  // Frame 1 is the title, as the frames follow the order of the views with the icon at 0. The
  // resolver works in doubles, so here the centre must be 56 without the half pixel allowed above.
  EXPECT_DOUBLE_EQ(resolution.frames[1].centerY(), 56) << "the unrounded title frame";
}

TEST_F(InstallerWindowTest, WrappedDetailTextPushesTheBarAndSpinnerDown) {
  // Read before the text changes, as the height to compare with.
  const int oneLine = window.detailLabel()->height();
  window.setDetailText(std::string(12, 'x') + "：" + std::string(30, ' ') +
                       messages::downloadFailed({platform::ErrorDomain::url, 0,
                                                 "无法连接到服务器。请检查网络连接，然后再试一次；如果问题仍然存在，"
                                                 "请稍后重试，或者联系管理员。这一段文字足够长，一定会折成好几行。"}));
  relayout(window);
  const QLabel* detail = window.detailLabel();
  // Shows that the text really wrapped; without this the checks below could pass with the label
  // still one line high.
  EXPECT_GT(detail->height(), oneLine);
  EXPECT_EQ(detail->height(), detail->heightForWidth(472));
  EXPECT_EQ(window.progress()->y(), bottomOf(detail) + 14);
  EXPECT_EQ(window.spinner()->y(), bottomOf(detail) + 10);
}

TEST_F(InstallerWindowTest, ALongAppNameStopsTheTitleAtTheRightMargin) {
  InstallerWindow wide(std::string(20, 'W') + " 的一个非常非常长的应用程序名称", QIcon());
  open(wide);
  const QLabel* title = wide.titleLabel();
  // The title row runs from 96 to 496, which leaves 400. A narrower name would fit and the cap on
  // the title's width would go untested.
  ASSERT_GT(title->sizeHint().width(), 400) << "the name must be too long for the row";
  EXPECT_EQ(title->x(), 96);
  EXPECT_EQ(rightOf(title), 496);
  EXPECT_NEAR(centreYOf(title), 56, 0.5);
  // Only the label is cut short; the window's own title keeps the full name.
  EXPECT_EQ(wide.windowTitle(),
            QString::fromStdString(messages::windowTitle(std::string(20, 'W') + " 的一个非常非常长的应用程序名称")));
}

TEST_F(InstallerWindowTest, WindowIsFixedTitledClosableAndCentred) {
  EXPECT_EQ(window.windowTitle(), QString::fromStdString(messages::windowTitle("MORVANE")));
  EXPECT_EQ(window.size(), QSize(520, 330));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(window.minimumSize(), QSize(520, 330));
  EXPECT_EQ(window.maximumSize(), QSize(520, 330));
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  // Centred as the frame will be: off by at most the frame's own margins.
  const QPoint offset = window.geometry().center() - window.screen()->availableGeometry().center();
  // Only the left and top margins of the frame are needed, so the other two stay 0. On a platform
  // that draws no frame both are 0, and the limit of 1 below allows for the rounding of integer
  // centres.
  const QMargins frame(window.geometry().left() - window.frameGeometry().left(),
                       window.geometry().top() - window.frameGeometry().top(), 0, 0);
  EXPECT_LE(std::abs(offset.x()), std::max(frame.left(), 1));
  EXPECT_LE(std::abs(offset.y()), std::max(frame.top(), 1));
}

TEST_F(InstallerWindowTest, ViewsStackInTheirOrder) {
  std::vector<QWidget*> children;
  // Qt keeps child widgets in stacking order, lowest first, and the cast drops children that are
  // no widgets, such as the layout. Creating, raising or lowering a view in another order changes
  // this list.
  for (QObject* child : window.children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) children.push_back(w);
  }
  const std::vector<QWidget*> expected = {window.iconView(),   window.titleLabel(),   window.statusLabel(),
                                          window.detailLabel(), window.progress(),    window.spinner(),
                                          window.actionButton(), window.cancelButton()};
  EXPECT_EQ(children, expected);
}

TEST_F(InstallerWindowTest, StartsInThePreparingLook) {
  EXPECT_EQ(window.statusLabel()->text(), QString::fromStdString(messages::preparing));
  EXPECT_EQ(window.detailLabel()->text(), QString::fromStdString(messages::initialDetail));
  EXPECT_EQ(window.actionButton()->text(), QString::fromStdString(messages::install));
  EXPECT_TRUE(window.actionButton()->isEnabled());
  EXPECT_EQ(window.buttonAction(), ButtonAction::primaryAction);
  EXPECT_EQ(window.cancelButton()->text(), QString::fromStdString(messages::cancel));
  // `isHidden()` asks whether the view itself was hidden, whatever the state of its parents.
  EXPECT_TRUE(window.progress()->isHidden());
  EXPECT_EQ(window.progressValue(), 0);
  EXPECT_TRUE(window.spinner()->isHidden());
  EXPECT_FALSE(window.spinner()->isAnimating());
}

TEST_F(InstallerWindowTest, FontsAndLabelSettings) {
  const QFont title = window.titleLabel()->font();
  // Sizes are checked in points; a font set in pixels would report -1 here.
  EXPECT_EQ(title.pointSizeF(), 20);
  EXPECT_EQ(title.weight(), QFont::DemiBold);
  EXPECT_EQ(window.statusLabel()->font().pointSizeF(), 13);
  EXPECT_EQ(window.statusLabel()->font().weight(), QFont::Normal);
  EXPECT_EQ(window.detailLabel()->font().pointSizeF(), 12);
  EXPECT_EQ(window.detailLabel()->font().weight(), QFont::Normal);

  EXPECT_FALSE(window.statusLabel()->wordWrap());
  EXPECT_TRUE(window.detailLabel()->wordWrap());
  EXPECT_TRUE(window.detailLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
  EXPECT_FALSE(window.statusLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
}

TEST_F(InstallerWindowTest, MarkupInMessagesIsShownAsText) {
  window.setDetailText(messages::installFailed("<b>tool</b> said <i>no</i>"));
  relayout(window);
  // The format must be set explicitly. Qt's default, `AutoText`, would take the `<b>` in a tool's
  // message for rich text and render it.
  EXPECT_EQ(window.detailLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(window.statusLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(window.titleLabel()->textFormat(), Qt::PlainText);
}

// The secondary and tertiary colours lie between text and background, the
// tertiary closer to the background, in a light and in a dark palette.
TEST_F(InstallerWindowTest, LabelColoursFollowThePalette) {
  // Black on light grey, then light grey on near black. Running both shows that the colours are
  // mixed from the palette and not fixed for one theme.
  for (const auto& [text, background] : {std::pair{QColor(Qt::black), QColor(240, 240, 240)},
                                         std::pair{QColor(230, 230, 230), QColor(30, 30, 30)}}) {
    QPalette palette = window.palette();
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Window, background);
    // The colours are read straight after this call, with no events processed between, so the
    // labels must take them up at once.
    window.setPalette(palette);
    const double textL = text.lightnessF();
    const double backL = background.lightnessF();
    const double secondaryL = window.statusLabel()->palette().color(QPalette::WindowText).lightnessF();
    const double tertiaryL = window.detailLabel()->palette().color(QPalette::WindowText).lightnessF();
    // Distances in lightness keep the checks independent of direction: text is darker than the
    // background in the first pair and lighter in the second.
    EXPECT_LT(std::abs(secondaryL - textL), std::abs(secondaryL - backL)) << "secondary reads as text";
    EXPECT_LT(std::abs(secondaryL - textL), std::abs(tertiaryL - textL)) << "tertiary is fainter";
    EXPECT_GT(std::abs(tertiaryL - backL), 0.25) << "tertiary stays readable";
    EXPECT_EQ(window.statusLabel()->palette().color(QPalette::WindowText), secondaryLabelColour(palette));
    EXPECT_EQ(window.detailLabel()->palette().color(QPalette::WindowText), tertiaryLabelColour(palette));
  }
}

TEST_F(InstallerWindowTest, AccessibleNamesAreTheTexts) {
  window.setStatusText(messages::downloading("1.2.3"));
  window.setDetailText("MORVANE-1.2.3-mac.zip");
  for (QWidget* w : std::initializer_list<QWidget*>{window.titleLabel(), window.statusLabel(), window.detailLabel(),
                                                    window.actionButton(), window.cancelButton()}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    // Labels and push buttons share no base class with a `text()`, hence the two casts.
    const QString shown = qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text()
                                                   : qobject_cast<QPushButton*>(w)->text();
    EXPECT_EQ(a->text(QAccessible::Name), shown);
  }
  // Compared with the message itself as well, so that the name is known to have followed the
  // change of text and not only to match the label.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window.statusLabel())->text(QAccessible::Name),
            QString::fromStdString(messages::downloading("1.2.3")));
  // The icon and the spinner show no text, so their names have to be given to them separately.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window.iconView())->text(QAccessible::Name),
            QString::fromStdString(messages::iconName("MORVANE")));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window.spinner())->text(QAccessible::Name),
            QString::fromStdString(messages::spinnerName));
}

TEST_F(InstallerWindowTest, ProgressKeepsTheDoubleValue) {
  window.setProgressVisible(true);
  EXPECT_FALSE(window.progress()->isHidden());
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(window.progress());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::ProgressBar);
  QAccessibleValueInterface* value = a->valueInterface();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->minimumValue().toDouble(), 0);
  EXPECT_EQ(value->maximumValue().toDouble(), 100);
  // 0.004 and 99.995 would be lost if the value passed through an integer. 120.5 and -3.0 lie
  // outside the range of 0 to 100 and must come back unclamped, both from the window and through
  // accessibility.
  for (const double percent : {0.0, 0.004, 33.3333, 99.995, 100.0, 120.5, -3.0}) {
    window.setProgressValue(percent);
    EXPECT_EQ(window.progressValue(), percent);
    EXPECT_EQ(value->currentValue().toDouble(), percent);
  }
  window.setProgressVisible(false);
  EXPECT_TRUE(window.progress()->isHidden());
}

TEST_F(InstallerWindowTest, SpinnerIsVisibleOnlyWhileAnimating) {
  window.startSpinner();
  EXPECT_TRUE(window.spinner()->isVisible());
  EXPECT_TRUE(window.spinner()->isAnimating());
  // Starts are not counted: a second one changes nothing, and the single stop below is enough to
  // end the animation and hide the spinner.
  window.startSpinner();
  EXPECT_TRUE(window.spinner()->isAnimating());
  window.stopSpinner();
  EXPECT_FALSE(window.spinner()->isVisible());
  EXPECT_FALSE(window.spinner()->isAnimating());
}

TEST_F(InstallerWindowTest, ButtonsCallTheTargetPerTheLastAction) {
  window.actionButton()->click();
  // The action and the title are set separately, and the action applies from the next click.
  // Cancel does not depend on it, as the third entry in the expected list shows.
  window.setButtonAction(ButtonAction::closeWindow);
  window.setButtonTitle(messages::done);
  EXPECT_EQ(window.actionButton()->text(), QString::fromStdString(messages::done));
  window.actionButton()->click();
  window.cancelButton()->click();
  window.setButtonAction(ButtonAction::primaryAction);
  window.actionButton()->click();
  EXPECT_EQ(target->calls, (Calls{"primaryAction", "closeWindow", "cancel", "primaryAction"}));
}

TEST_F(InstallerWindowTest, PressesReachOnlyALiveTarget) {
  auto gone = std::make_shared<RecordingTarget>();
  window.setButtonTarget(gone);
  // The test gives up its only reference while the window still has this target set, so the
  // presses below must find nobody and do nothing.
  gone.reset();
  window.actionButton()->click();
  window.cancelButton()->click();
  QTest::keyClick(&window, Qt::Key_Escape);

  window.setButtonTarget(target);
  window.cancelButton()->click();
  // Presses made without a live target are dropped, not kept for the next one. Four presses before
  // and after the change leave a single cancel.
  EXPECT_EQ(target->calls, (Calls{"cancel"})) << "only presses made while it was the target";
}

struct KeyCase {
  std::string name;
  Qt::Key key;
  bool buttonEnabled;
  ButtonAction action;
  Calls expected;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from `testing::Test`, so the parameter comes from
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class WindowKeys : public InstallerWindowTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(WindowKeys, PressTheRightButton) {
  const KeyCase& c = GetParam();
  window.setButtonEnabled(c.buttonEnabled);
  window.setButtonAction(c.action);
  // Wherever the focus is: on either button or on nothing in particular.
  for (QWidget* focus : std::initializer_list<QWidget*>{&window, window.cancelButton(), window.actionButton()}) {
    // The window and its target serve all three rounds, so earlier calls must be cleared before
    // each key.
    target->calls.clear();
    focus->setFocus();
    QTest::keyClick(&window, c.key);
    // The expected calls are the same for each focus: Return with the focus on Cancel must still
    // run the action button's call.
    EXPECT_EQ(target->calls, c.expected) << "focus on " << focus->metaObject()->className();
  }
}

// A disabled action button makes Return do nothing, while Escape cancels in either state. The
// names become test names unchanged, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowKeys,
    testing::Values(KeyCase{"ReturnWhileEnabled", Qt::Key_Return, true, ButtonAction::primaryAction, {"primaryAction"}},
                    KeyCase{"EnterWhileEnabled", Qt::Key_Enter, true, ButtonAction::primaryAction, {"primaryAction"}},
                    KeyCase{"ReturnAfterCompletion", Qt::Key_Return, true, ButtonAction::closeWindow, {"closeWindow"}},
                    KeyCase{"ReturnWhileDisabled", Qt::Key_Return, false, ButtonAction::primaryAction, {}},
                    KeyCase{"EscapeWhileEnabled", Qt::Key_Escape, true, ButtonAction::primaryAction, {"cancel"}},
                    KeyCase{"EscapeWhileWorking", Qt::Key_Escape, false, ButtonAction::primaryAction, {"cancel"}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST_F(InstallerWindowTest, AlertIsAModalWarningWithOneButton) {
  // The message box exists only while `runAlert` is running, so its properties are copied here
  // from inside its loop and checked after the return. The defaults differ from the expected
  // values, so a property that was never read fails its check.
  struct Seen {
    bool messageBox = false;
    QString text, informative, button, title;
    int buttons = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::NonModal;
    Qt::TextFormat informativeFormat = Qt::AutoText;
  } seen;
  // The timer must stay in a named variable. Dropped at once, it would never fire, and `runAlert`
  // would wait for a click that does not come.
  const auto closer = onModal([&seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    seen.messageBox = box != nullptr;
    // An unexpected kind of modal is closed so that the test can go on and fail. The trailing
    // `void()` keeps the lambda's return type void, since `close()` returns a bool.
    if (!box) return modal->close(), void();
    seen.text = box->text();
    seen.informative = box->informativeText();
    seen.buttons = int(box->buttons().size());
    seen.button = box->buttons().value(0) ? box->buttons().value(0)->text() : QString();
    seen.icon = box->icon();
    seen.modality = box->windowModality();
    // This is the object name Qt itself gives the label of the informative text, which has no
    // public accessor. If it is not found, the format stays `AutoText` and the check below fails.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
      seen.informativeFormat = label->textFormat();
    }
    // The click ends the box's own loop, which lets `runAlert` return.
    box->buttons().value(0)->click();
  });
  const std::string informative =
      messages::downloadFailed({platform::ErrorDomain::url, 0, "<b>连接被重置</b>"});
  window.runAlert(messages::notFinished, informative);
  ASSERT_TRUE(seen.messageBox);
  EXPECT_EQ(seen.text, QString::fromStdString(messages::notFinished));
  EXPECT_EQ(seen.informative, QString::fromStdString(informative));
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_EQ(seen.button, QString::fromStdString(messages::alertButton));
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  EXPECT_EQ(seen.modality, Qt::ApplicationModal);
  EXPECT_EQ(seen.informativeFormat, Qt::PlainText);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the alert is gone when runAlert returns";
}

TEST_F(InstallerWindowTest, EscapeDismissesTheAlertAndNotTheInstaller) {
  const auto escaper = onModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
  window.runAlert(messages::notFinished, messages::manifestInvalid);
  EXPECT_TRUE(target->calls.empty()) << "the key went to the alert only";
}

TEST_F(InstallerWindowTest, TerminateDuringTheAlertEndsTheEventLoop) {
  bool alertReturned = false;
  // Deferred so that the alert opens inside `exec()` below. Two loops are then nested, and
  // `terminate`, called from the inner one, has to end both.
  QTimer::singleShot(0, &window, [&] {
    window.runAlert(messages::notFinished, messages::installFailed("mv: busy (1)"));
    alertReturned = true;
  });
  const auto terminator = onModal([this](QWidget*) { window.terminate(); });
  // Ends the loop with a failure code if terminate did not.
  QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  // Shows that the call to `runAlert` was unwound before `exec()` returned, not abandoned.
  EXPECT_TRUE(alertReturned);
}

TEST_F(InstallerWindowTest, IconKeepsItsPlaceWithoutAnImage) {
  InstallerWindow bare("MORVANE", QIcon());
  open(bare);
  EXPECT_TRUE(bare.iconView()->icon().isNull());
  // The place comes from the layout's fixed 56 x 56 and not from the image, so an empty icon does
  // not pull the title to the left.
  EXPECT_EQ(bare.iconView()->geometry(), QRect(24, 28, 56, 56));
  EXPECT_EQ(bare.titleLabel()->x(), 96);
}

TEST(ApplicationIcon, IsDrawnFromOurResource) {
  const QIcon icon = applicationIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage image = icon.pixmap(QSize(56, 56)).toImage();
  // `QIcon::pixmap` may return less than the size asked for, so the size is settled before single
  // pixels are read.
  ASSERT_EQ(image.size(), QSize(56, 56));
  EXPECT_GT(qAlpha(image.pixel(28, 28)), 200) << "the middle of the icon is painted";
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the rounded corner is transparent";
}

// A wide image in a square view: scaled up to the full width, centred vertically.
TEST(IconView, ScalesProportionallyAndCentres) {
  // The 16 x 8 image grows by 56 / 16 = 3.5 to 56 x 28, which leaves 14 rows free above and below:
  // red covers y from 14 up to 42. The samples at 15 and 40 fall inside, those at 10 and 46
  // outside.
  QPixmap wide(16, 8);
  wide.fill(Qt::red);
  IconView view;
  view.setIcon(QIcon(wide));
  view.resize(56, 56);
  view.setAttribute(Qt::WA_TranslucentBackground);
  QImage shot(56, 56, QImage::Format_ARGB32);
  shot.fill(Qt::transparent);
  // Passing only `DrawChildren` leaves out the window background, so pixels the icon does not
  // cover stay transparent as filled above. The view can be rendered without being shown.
  view.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
  const auto isRed = [&shot](int x, int y) { return shot.pixelColor(x, y) == QColor(Qt::red); };
  EXPECT_TRUE(isRed(1, 28));
  EXPECT_TRUE(isRed(54, 28));
  EXPECT_TRUE(isRed(28, 15));
  EXPECT_TRUE(isRed(28, 40));
  EXPECT_FALSE(isRed(28, 10));
  EXPECT_FALSE(isRed(28, 46));
}

}  // namespace
}  // namespace morvane
