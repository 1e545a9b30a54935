// A page's touch fields bound to a device: the device's replies shown in the
// fields that carry their command, never written back.
#include "boundfields.h"
#include "checkboxembedded.h"
#include "comboboxembedded.h"
#include "kvel21command.h"
#include "kvel21device.h"
#include "lineeditembedded.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Weight 0/0, unit 65/0 and outputs 49/0.
class SmallDevice : public KVEL21Device
{
    Q_OBJECT
public:
    // The command set is built in this constructor's body, where the virtual call reaches this
    // class's own override; a call from the base constructor would not.
    explicit SmallDevice(KVEL21Link *link) : KVEL21Device(link, 1, 0, 0, 0, false, true, false)
    {
        buildCommandSet();
    }
    void buildCommandSet() override
    {
        addCommand(0, 0, false, 0, 0, 0, 3, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("вес"));
        addCommand(65, 0, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("ед"));
        addCommand(49, 0, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("вых"));
    }
    // Left empty because the tests follow the replies through the device's signals alone.
    void handleReply(const KVEL21DataPacket &, quint32, quint32) override {}
};

// A page of three fields and a plain line edit that carries no command.
struct Page : QWidget
{
    Page()
    {
        auto *layout = new QVBoxLayout(this);
        weight = new LineEditEmbedded(this);
        plain = new LineEditEmbedded(this);
        unit = new ComboBoxEmbedded(this);
        output = new CheckBoxEmbedded(this);
        // weight and plain share the default command code 0/0, so the protocol is what keeps the
        // weight reply out of plain.
        plain->setProtocol(Command_Types::NONE_PROTOCOL);
        unit->setCommandCode(65);
        unit->addItems({QStringLiteral("г"), QStringLiteral("кг"), QStringLiteral("т")});
        output->setCommandCode(49);
        // Bit 2 has the value 1 << 2 = 4, so the answer mask 4 checks this box.
        output->setControlledBit(2);
        for (QWidget *w : {static_cast<QWidget *>(weight), static_cast<QWidget *>(plain),
                           static_cast<QWidget *>(unit), static_cast<QWidget *>(output)})
            layout->addWidget(w);
        // Collected last, when every field is a child of the page and has its code, bit and
        // protocol.
        fields.collect(this);
    }
    LineEditEmbedded *weight;
    LineEditEmbedded *plain;
    ComboBoxEmbedded *unit;
    CheckBoxEmbedded *output;
    BoundFields fields;
};

} // namespace

class TestBoundFields : public QObject
{
    Q_OBJECT
private slots:
    // Each request travels over the pseudo-terminal to the scripted peer; the reply comes back
    // through the link, the device emits valueChanged, and the lambda passes it to the page's
    // fields.
    void repliesFillTheBoundFields()
    {
        PtyPair pty;
        QVERIFY(pty.isValid());
        SerialPort port;
        QVERIFY(port.open(pty.slavePath()));
        QVERIFY(port.setReadTimeout(50));
        KVEL21Link link(&port);
        // 0/0 answers 12.345 kg; 65/0 answers 1; 49/0 answers the mask 4.
        ScriptedPeer peer(pty.masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket a = ScriptedPeer::acknowledge(frame);
            if (a.code == 0)
                a.setFixedValue(12.345, 3);
            else if (a.code == 65)
                a.setIntegerValue(1);
            else
                a.setIntegerValue(4);
            return PeerAnswer{{0, ScriptedPeer::reply(a)}};
        });
        SmallDevice device(&link);
        Page page;
        connect(&device, &KVEL21Device::valueChanged, &page,
                [&](int key, const QString &text, int selection) { page.fields.show(key, text, selection); });
        // Both spies stand before the first request, so no answer or write-back can slip by
        // uncounted.
        QSignalSpy answers(&device, &Device::hasGotDeviceAnswer);
        QSignalSpy written(page.output, &CheckBoxEmbedded::commandEntered);
        device.getDeviceData(0, 0);
        device.getDeviceData(65, 0);
        device.getDeviceData(49, 0);
        // The wait runs the event loop until all three answers are in; the fields are read only
        // after that.
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(page.weight->text(), QStringLiteral("12.345"));
        QCOMPARE(page.plain->text(), QString()); // no command, though its code is 0/0 too
        QCOMPARE(page.unit->currentIndex(), 1);
        QVERIFY(page.output->isChecked());
        QCOMPARE(written.size(), 0); // a value from the device is not written back
    }

    void otherCommandsLeaveTheFields()
    {
        Page page;
        // Starts at 2 so that a wrongly accepted selection of 0 would show as a change.
        page.unit->setCurrentIndex(2);
        // The unit field's key is 65 * 256 = 16640. Neither 16641 (65/1) nor 16896 (66/0) may move
        // it; 16640 itself then does, which shows that the first two calls were refused for their
        // keys.
        page.fields.show(65 * 256 + 1, QStringLiteral("0"), 0);
        page.fields.show(66 * 256, QStringLiteral("0"), 0);
        QCOMPARE(page.unit->currentIndex(), 2);
        page.fields.show(65 * 256, QStringLiteral("0"), 0);
        QCOMPARE(page.unit->currentIndex(), 0);
    }
};

QTEST_MAIN(TestBoundFields)
#include "tst_boundfields.moc"
