// The sandbox's administrator prompt: the window that the osascript stand-in
// shows for `do shell script ... with administrator privileges` when the
// administrator answer is "ask" and a display is reachable.
//
//   consent [--requester NAME] [--command TEXT]
//
// Exit status: 0 when the user allows (允许, or Return), 1 when the user
// cancels (取消, Escape, or closing the window), 2 when no window can be shown.
// The sandbox asks for no password: the question alone stands for the
// system's credentials prompt.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kAllowed = 0;
constexpr int kCancelled = 1;
constexpr int kNoDisplay = 2;

// The names under which programs ask; others are shown as they are called.
QString displayName(const QString& requester) {
  if (requester == QStringLiteral("morvane-installer")) return QStringLiteral("MORVANE 安装器");
  return requester;
}

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

int main(int argc, char** argv) {
  QString requester = QStringLiteral("osascript");
  QString command;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--requester") {
      requester = QString::fromLocal8Bit(argv[i + 1]);
    } else if (option == "--command") {
      command = QString::fromLocal8Bit(argv[i + 1]);
    }
  }
  // Without a platform to show a window on, Qt would abort; say so plainly.
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0')) return kNoDisplay;

  QApplication app(argc, argv);
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("osascript"));
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);

  auto* icon = new QLabel;
  icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
  icon->setAccessibleName(QStringLiteral("警告"));
  icon->setAlignment(Qt::AlignTop);

  QLabel* question = plainLabel(QStringLiteral("“%1”想要进行更改。").arg(displayName(requester)));
  QFont bold = question->font();
  bold.setBold(true);
  question->setFont(bold);
  QLabel* explanation = plainLabel(QStringLiteral("需要管理员权限。允许后，它将以管理员身份运行以下命令："));
  // The command whole, however long: a label breaks only between words and
  // would cut what follows a long one (a digest), so it wraps anywhere, and
  // the box is as tall as its text.
  auto* commandText = new QTextEdit;
  commandText->setReadOnly(true);
  commandText->setFrameShape(QFrame::NoFrame);
  commandText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  commandText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  commandText->viewport()->setAutoFillBackground(false);
  commandText->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QFont small = commandText->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  commandText->setFont(small);
  commandText->document()->setDefaultFont(small);
  commandText->setPlainText(command);
  constexpr int kCommandWidth = 460;
  commandText->document()->setTextWidth(kCommandWidth);
  commandText->setFixedSize(kCommandWidth, static_cast<int>(std::ceil(commandText->document()->size().height())));

  auto* buttons = new QDialogButtonBox;
  QPushButton* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  QPushButton* allow = buttons->addButton(QStringLiteral("允许"), QDialogButtonBox::AcceptRole);
  (void)cancel;
  // Return allows, as on the system's prompt; Escape cancels (QDialog's own key).
  allow->setDefault(true);
  allow->setAutoDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  auto* texts = new QVBoxLayout;
  texts->addWidget(question);
  texts->addWidget(explanation);
  if (!command.isEmpty()) texts->addWidget(commandText);
  texts->addStretch();
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(row);
  layout->addWidget(buttons);
  if (command.isEmpty()) delete commandText;

  // Near the top of the screen rather than in its middle, over the window
  // that asks: that window is busy while it waits, and on a display without a
  // compositor it could not repaint what the prompt covered.
  const auto place = [&] {
    dialog.adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      dialog.move(area.center().x() - dialog.width() / 2, area.top() + area.height() / 50);
    }
  };
  place();
  dialog.show();
  // Shown, the box is laid out at its width with its font: it takes the
  // height of the text so.
  if (!command.isEmpty()) {
    commandText->setFixedHeight(static_cast<int>(std::ceil(commandText->document()->size().height())));
    place();
  }
  dialog.raise();
  dialog.activateWindow();
  allow->setFocus();
  return dialog.exec() == QDialog::Accepted ? kAllowed : kCancelled;
}
