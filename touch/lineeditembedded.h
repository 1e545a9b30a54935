#pragma once

#include "embeddedaddress.h"
#include "embeddedcommandinterface.h"
#include "embeddededitinterface.h"
#include "keyboard.h"

#include <QLineEdit>
#include <QPalette>


// A one-line field that opens the on-screen keyboard when touched and reports
// the accepted text as a device command and as plain text.
class LineEditEmbedded : public QLineEdit, public EmbeddedEditInterface, public EmbeddedCommandInterface,
      public EmbeddedAddress
{
    Q_OBJECT
    Q_PROPERTY(Command_Types::ProtocolType Protocol READ protocol WRITE setProtocol)
    Q_PROPERTY(uint CommandCode READ commandCode WRITE setCommandCode)
    Q_PROPERTY(uint CommandCodeParam READ commandCodeParam WRITE setCommandCodeParam)
    Q_PROPERTY(uint Address0 READ address0 WRITE setAddress0)
    Q_PROPERTY(uint Address1 READ address1 WRITE setAddress1)
    Q_PROPERTY(uint Address2 READ address2 WRITE setAddress2)
    Q_PROPERTY(uint Address3 READ address3 WRITE setAddress3)
    Q_PROPERTY(QString Description READ description WRITE setDescription)
    Q_PROPERTY(Keyboard::Type KeyboardType READ keyboardType WRITE setKeyboardType)
    Q_PROPERTY(bool ReadOnlyMode READ readOnlyMode WRITE setReadOnlyMode)

public:
    explicit LineEditEmbedded(QWidget *parent = nullptr);

    QString description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }

    Keyboard::Type keyboardType() const { return m_keyboardType; }
    void setKeyboardType(Keyboard::Type type);
    // The shared keyboard a touch opens, or none.
    Keyboard *keyboard() const { return m_keyboard; }

    bool readOnlyMode() const { return m_readOnlyMode; }
    void setReadOnlyMode(bool on);

    void enterText(QString text) override;

    // The keyboards shared by all line edits of the process, created on first use.
    static Keyboard *sharedKeyboard(Keyboard::Type type);

signals:
    void commandEntered(const Command *command, double value);
    void commandEntered(const Command *command, double value, uint address0, uint address1, uint address2,
                        uint address3);
    // The same entry as the text the value was read from (white space taken
    // out), for a receiver that rounds it with a device's own decimals.
    void commandTextEntered(const Command *command, const QString &text);
    void textEntered(QString text, QString accessible_name, QString accessible_description);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Keyboard::Type m_keyboardType = Keyboard::NumericKeyboard;
    Keyboard *m_keyboard = nullptr;
    QString m_description;
    bool m_readOnlyMode = false;
    QPalette m_normalPalette;
    QPalette m_readOnlyPalette;
};
