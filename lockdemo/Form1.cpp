/*
 * Builds the window and turns each button click into calls on the encoder library. A card handler
 * first looks its function up through Function(), then hands over the hotel identifier, makes the
 * card call, and shows the outcome in a message box. A result of 0 counts as success throughout.
 * The enabled state of Command2, Command3, Command4 and Command8 doubles as the record that the
 * port is open, and the exit button relies on it. The hotel identifier lives in txtAuthID and is
 * mirrored to AuthID.txt: read once at the end of building, written again at key releases in that
 * box.
 */
#include "Form1.h"

#include <cstring>

#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QVBoxLayout>

#include "DemoMessageBox.h"
#include "DemoValues.h"
#include "qxlocksdk.h"  // only the declarations: the library itself is bound by name

// The function's name and its type from the library's header, so that the two cannot disagree.
#define LIBRARY_FUNCTION(name) Function<decltype(&name)>(#name)

namespace {

// The parent owns the label and deletes it, so the raw pointers kept in Form1 need no cleanup; the
// same holds for the boxes and buttons made below.
QLabel* NewLabel(const char* name, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QLineEdit* NewBox(const char* name, const QString& text, QWidget* parent)
{
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QPushButton* NewButton(const char* name, const QString& caption, bool enabled, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setEnabled(enabled);
    button->setMinimumHeight(36);
    return button;
}

// The text the library left in a buffer, up to its NUL (or the buffer's end).
template <size_t N>
QString BufferText(const char (&buffer)[N])
{
    // N comes from the array type, so the search for the NUL cannot run past the buffer: a char[9]
    // filled with 8 characters gives 8, and one without a NUL gives 9.
    return QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, N)));
}

}  // namespace

// library_ just stores the candidates here. Loading waits for the first button that needs a
// function, so construction works without the library.
Form1::Form1(const QString& dataFolder, std::vector<std::string> libraryCandidates, QWidget* parent)
    : QWidget(parent), library_(std::move(libraryCandidates)),
      authIdPath_(dataFolder + QStringLiteral("/AuthID.txt"))
{
    Build();
}

Form1::Form1(const QString& dataFolder, EncoderLibrary::WindowsDll dll, QWidget* parent)
    : QWidget(parent), library_(std::move(dll)), authIdPath_(dataFolder + QStringLiteral("/AuthID.txt"))
{
    Build();
}

// The order matters: the boxes must exist before the grid takes them, Frame1 before the buttons
// that name it as parent, and txtAuthID before its filter and LoadAuthId().
void Form1::Build()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(DemoMessageBox::Title());
    // A fixed border with a close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(575, 410);

    Label1 = NewLabel("Label1", QStringLiteral("读卡器端口:"), this);
    Label2 = NewLabel("Label2", QStringLiteral("起始时间:"), this);
    Label3 = NewLabel("Label3", QStringLiteral("时间单位:"), this);
    Label4 = NewLabel("Label4", QStringLiteral("挂失标志:"), this);
    Label5 = NewLabel("Label5", QStringLiteral("时间长度:"), this);
    Label6 = NewLabel("Label6", QStringLiteral("房间门锁编码:"), this);
    Label7 = NewLabel("Label7", QStringLiteral("卡片ID号:"), this);
    Label8 = NewLabel("Label8", QStringLiteral("酒店标识:"), this);
    txtComPort = NewBox("txtComPort", QStringLiteral("3"), this);
    txtStartTime = NewBox("txtStartTime", QString(), this);
    txtTimeUnit = NewBox("txtTimeUnit", QString(), this);
    txtStopFlag = NewBox("txtStopFlag", QString(), this);
    txtTimeLength = NewBox("txtTimeLength", QString(), this);
    txtRoomNo = NewBox("txtRoomNo", QString(), this);
    txtCardNo = NewBox("txtCardNo", QString(), this);
    txtAuthID = NewBox("txtAuthID", QStringLiteral("FFFF"), this);

    // Left column: port, stop flag, room code, hotel identifier; right column: start time,
    // time unit, time length, card identifier.
    auto* boxes = new QGridLayout;
    boxes->setHorizontalSpacing(8);
    boxes->setVerticalSpacing(22);
    const std::pair<QLabel*, QLineEdit*> left[] = {
        {Label1, txtComPort}, {Label4, txtStopFlag}, {Label6, txtRoomNo}, {Label8, txtAuthID}};
    const std::pair<QLabel*, QLineEdit*> right[] = {
        {Label2, txtStartTime}, {Label3, txtTimeUnit}, {Label5, txtTimeLength}, {Label7, txtCardNo}};
    // Row 0 puts Label1 and txtComPort in columns 0 and 1, and Label2 and txtStartTime in columns
    // 3 and 4. Column 2 stays empty and becomes the gap between the two halves.
    for (int row = 0; row < 4; ++row) {
        boxes->addWidget(left[row].first, row, 0);
        boxes->addWidget(left[row].second, row, 1);
        boxes->addWidget(right[row].first, row, 3);
        boxes->addWidget(right[row].second, row, 4);
    }
    boxes->setColumnMinimumWidth(2, 24);
    boxes->setColumnStretch(1, 1);
    boxes->setColumnStretch(4, 1);

    Frame1 = new QGroupBox(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    // Buttons made with false need an open port and wait for SetPortButtons(); finding the port,
    // help and exit work from the start.
    Command1 = NewButton("Command1", QStringLiteral("获取读卡机端口"), true, Frame1);
    Command2 = NewButton("Command2", QStringLiteral("读客人开门卡"), false, Frame1);
    Command3 = NewButton("Command3", QStringLiteral("写客人开门卡"), false, Frame1);
    Command8 = NewButton("Command8", QStringLiteral("清客人卡"), false, Frame1);
    Command4 = NewButton("Command4", QStringLiteral("关闭卡机端口"), false, Frame1);
    Command6 = NewButton("Command6", QStringLiteral("帮助"), true, Frame1);
    Command5 = NewButton("Command5", QStringLiteral("退出程序"), true, Frame1);
    auto* buttons = new QGridLayout(Frame1);
    buttons->setContentsMargins(16, 20, 16, 20);
    buttons->setSpacing(16);
    buttons->addWidget(Command1, 0, 0);
    buttons->addWidget(Command2, 0, 1);
    buttons->addWidget(Command3, 0, 2);
    buttons->addWidget(Command8, 0, 3);
    buttons->addWidget(Command4, 1, 0);
    buttons->addWidget(Command6, 1, 1);
    buttons->addWidget(Command5, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 32, 24, 24);
    layout->setSpacing(32);
    layout->addLayout(boxes);
    layout->addWidget(Frame1);
    layout->addStretch();

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3Click);
    connect(Command8, &QPushButton::clicked, this, &Form1::Command8Click);
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4Click);
    connect(Command5, &QPushButton::clicked, this, &Form1::Command5Click);
    connect(Command6, &QPushButton::clicked, this, &Form1::Command6Click);
    // Sends the events of txtAuthID through eventFilter() first, which is how typing in the box
    // gets saved without a subclass of QLineEdit.
    txtAuthID->installEventFilter(this);

    // rect() already has its final size because of setFixedSize() above. On a free area of 1920 x
    // 1080 at the origin the centres are (959, 539) and (287, 204), so the window goes to (672,
    // 335).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // setText() raises no key event, so loading the identifier does not write the file back.
    LoadAuthId();
}

bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    // By the release the key press has already changed the text, so the new text is saved. The
    // event is then passed on, and the box still handles it as usual.
    if (watched == txtAuthID && event->type() == QEvent::KeyRelease) SaveAuthId();
    return QWidget::eventFilter(watched, event);
}

// The message is shown here, so callers just return on null. After a failed load the next click
// tries again, because the library object keeps no failure.
template <typename Fn>
Fn Form1::Function(const char* name)
{
    std::string error;
    Fn function = library_.Function<Fn>(name, error);
    if (!function) DemoMessageBox::Show(this, QString::fromStdString(error));
    return function;
}

void Form1::LoadAuthId()
{
    QFile file(authIdPath_);
    // Without a readable file, or with an empty one, the box keeps the "FFFF" it got in Build().
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    QTextStream in(&file);
    // Each line in turn: the last one wins.
    while (!in.atEnd()) txtAuthID->setText(in.readLine());
}

void Form1::SaveAuthId()
{
    QFile file(authIdPath_);
    // Converted before writing because the check below compares bytes: a character outside ASCII
    // takes more than one byte in UTF-8.
    const QByteArray line = txtAuthID->text().toUtf8() + '\n';
    // A new file is made 0640 (less the umask); an existing one keeps its mode.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup) &&
                   file.write(line) == line.size() && file.flush();
    // Read before close(), which clears the error text. The flush above brings out errors of the
    // buffered write while the reason can still be fetched.
    const QString reason = file.errorString();
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    // One message per run of failures: the key that closes the box is released in txtAuthID
    // again, and a message for each such key would never let the user out.
    if (!written && !authIdWriteFailed_) {
        DemoMessageBox::Show(this, QStringLiteral("无法保存酒店标识到 %1: %2").arg(authIdPath_, reason));
    }
    // A successful save resets the flag, so a later failure is reported again.
    authIdWriteFailed_ = !written;
}

// These four must change together: Command5Click() looks at Command2 alone to decide whether the
// port has to be closed.
void Form1::SetPortButtons(bool enabled)
{
    Command2->setEnabled(enabled);
    Command3->setEnabled(enabled);
    Command4->setEnabled(enabled);
    Command8->setEnabled(enabled);
}

// Called before each card read, write and clear, so an edit in the box takes effect at the next
// click. "12AB" is handed over as it is, while "12A" goes out as "FFFF"; the box itself is not
// changed.
bool Form1::SetHotelIdentifier()
{
    auto auth = LIBRARY_FUNCTION(SDK_QXHotelAuthID);
    if (!auth) return false;
    const std::string id = DemoValues::HotelIdentifier(txtAuthID->text().toStdString());
    auth(id.c_str());  // a bad identifier shows in the card call that follows
    return true;
}

void Form1::ShowResultCode(int32_t result)
{
    DemoMessageBox::Show(this, QString::fromStdString(DemoValues::ResultCodeText(result)));
}

// "3000000000" does not fit and gives the message, with the label's "时间单位:" shown as "时间单位". An
// empty box is no error: it counts as 0.
std::optional<int32_t> Form1::NumberOf(const QLineEdit* box, const QLabel* label)
{
    std::optional<int32_t> number = DemoValues::ReadLeadingNumber(box->text().toStdString());
    if (!number) {
        QString name = label->text();
        name.chop(1);  // the colon
        DemoMessageBox::Show(this, QStringLiteral("%1超出范围: %2\n请输入 -2147483648 到 2147483647 之间的数")
                                       .arg(name, box->text()));
    }
    return number;
}

void Form1::Command1Click()
{
    // Both functions are looked up before the scan, so a library without the second one is
    // reported before the encoder is touched.
    auto scan = LIBRARY_FUNCTION(SDK_QXScanReaderPort);
    if (!scan) return;
    auto open = LIBRARY_FUNCTION(SDK_QXOpenCom);
    if (!open) return;

    int32_t port = 0;
    int32_t reserved = 0;
    if (scan(&port, &reserved) != 0) {
        DemoMessageBox::Show(this, QStringLiteral("没有找到读卡机"));
        return;
    }
    // The scan decides the port; a number typed in the box is overwritten, not used.
    txtComPort->setText(QString::number(port));
    const bool opened = open(port) == 0;
    DemoMessageBox::Show(this, opened ? QStringLiteral("打开读卡机通讯端口成功!")
                                      : QStringLiteral("打开读卡机通讯端口失败!"));
    // A failed open also switches the card buttons off, even if they were on from an earlier
    // click. A failed scan returns above and leaves them as they were.
    SetPortButtons(opened);
}

void Form1::Command2Click()
{
    auto read = LIBRARY_FUNCTION(SDK_QXReadGuestCard);
    if (!read) return;

    // Cleared after the lookup but before the read: a missing function leaves the old values in
    // place, while a failed read leaves empty boxes rather than the values of an earlier card.
    for (QLineEdit* box : {txtStopFlag, txtRoomNo, txtStartTime, txtTimeUnit, txtTimeLength, txtCardNo})
        box->clear();
    if (!SetHotelIdentifier()) return;

    // Each literal also sets the size of its buffer, NUL included: 13, 9 and 11 bytes. Shortening
    // one shrinks the space the library gets to write in.
    char roomCode[] = "FFFFFFFFFFFF";
    char startTime[] = "FFFFFFFF";
    char cardId[] = "FFFFFFFFFF";
    int32_t timeUnit = 0;
    int32_t timeLength = 0;
    int32_t stopFlag = -1;
    const int32_t result = read(roomCode, startTime, &timeUnit, &timeLength, &stopFlag, cardId);
    if (result != 0) {
        ShowResultCode(result);
        return;
    }
    txtStopFlag->setText(QString::number(stopFlag));
    txtTimeUnit->setText(QString::number(timeUnit));
    txtTimeLength->setText(QString::number(timeLength));
    txtRoomNo->setText(BufferText(roomCode));
    txtStartTime->setText(BufferText(startTime));
    txtCardNo->setText(BufferText(cardId));
    DemoMessageBox::Show(this, QStringLiteral("读卡成功"));
}

void Form1::Command3Click()
{
    auto write = LIBRARY_FUNCTION(SDK_QXWriteGuestCard);
    if (!write) return;

    // These strings must outlive the write call, which receives pointers into them.
    const std::string roomCode = txtRoomNo->text().toStdString();
    const std::string startTime = txtStartTime->text().toStdString();
    // Each bad number ends the click after its own message, so one box is reported at a time and
    // neither the identifier nor the card is sent.
    const std::optional<int32_t> timeUnit = NumberOf(txtTimeUnit, Label3);
    if (!timeUnit) return;
    const std::optional<int32_t> timeLength = NumberOf(txtTimeLength, Label5);
    if (!timeLength) return;
    const std::optional<int32_t> stopFlag = NumberOf(txtStopFlag, Label4);
    if (!stopFlag) return;
    if (!SetHotelIdentifier()) return;

    char cardId[] = "FFFFFFFFFF";
    const int32_t result = write(roomCode.c_str(), startTime.c_str(), *timeUnit, *timeLength,
                                 *stopFlag, cardId);
    if (result != 0) {
        ShowResultCode(result);
        return;
    }
    // The card identifier is a result of the write: what stood in the box before is not sent, and
    // it is replaced only on success.
    txtCardNo->setText(BufferText(cardId));
    DemoMessageBox::Show(this, QStringLiteral("写卡成功"));
}

void Form1::Command8Click()
{
    auto clear = LIBRARY_FUNCTION(SDK_QXClearGuestCard);
    if (!clear) return;
    if (!SetHotelIdentifier()) return;
    const int32_t result = clear();
    if (result != 0) {
        ShowResultCode(result);
        return;
    }
    DemoMessageBox::Show(this, QStringLiteral("退卡成功"));
}

void Form1::Command4Click()
{
    // The buttons go off even when the close function is missing, so the exit button does not try
    // to close the port a second time.
    if (auto close = LIBRARY_FUNCTION(SDK_QXCloseCom)) close();
    SetPortButtons(false);
}

void Form1::Command5Click()
{
    // An enabled Command2 means the port is open; it is closed before the window goes.
    if (Command2->isEnabled()) Command4Click();
    close();
}

void Form1::Command6Click()
{
    const QStringList lines = {
        QStringLiteral("挂失标志：1.挂失客人卡,0-不挂失客人卡"),
        QStringLiteral("房间编码：2.房间号的门锁编码"),
        QStringLiteral("起始时间：3.开门的有效起始时间"),
        QStringLiteral("时间单位：4.-1-无效，0-小时，1-天，2-月，3-年"),
        QStringLiteral("时间长度：5.时间单位=小时或天,时间长度就为1-63,时间单位为月时，时间长度就为1-15,"
                       "时间单位为年时，时间长度就为1-3"),
        QStringLiteral("卡片ID:   6.唯一的开门卡卡片ID号,此ID号由接口自动完成,用户无需生成，"
                       "但建议在应用程序中要管理起来"),
    };
    // One line for each value, joined into a single message; this needs neither the library nor an
    // open port.
    DemoMessageBox::Information(this, lines.join(QLatin1Char('\n')));
}
