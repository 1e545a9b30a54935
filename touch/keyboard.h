#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QPointer>

class EmbeddedEditInterface;
class KeyboardButton;
class QPushButton;
class QTextBrowser;

// The on-screen keyboard: a modal dialog that edits a copy of a field's text
// and hands the accepted text back through EmbeddedEditInterface.
class Keyboard : public QDialog
{
    Q_OBJECT
public:
    enum Type { NumericKeyboard = 0, FullsizeKeyboard = 1, None = 2 };
    Q_ENUM(Type)
    enum Groups { SHIFT = 1, CAPS = 2, ALT = 4 };
    Q_ENUM(Groups)
    enum Mode {
        EN = 0, EN_SHIFT = 1, EN_CAPS = 2, EN_CAPS_SHIFT = 3, EN_ALT = 4,
        EN_UNUSED_MODE_5 = 5, EN_UNUSED_MODE_6 = 6, EN_UNUSED_MODE_7 = 7,
        LC = 8, LC_SHIFT = 9, LC_CAPS = 10, LC_CAPS_SHIFT = 11, LC_ALT = 12
    };
    Q_ENUM(Mode)

    explicit Keyboard(Type type, QWidget *parent = nullptr);

    static Keyboard *createKeyboard(Type type, QWidget *parent = nullptr);

    // Opens the keyboard for a field; the whole text is selected so that the
    // first key replaces it.
    void edit(EmbeddedEditInterface *target, const QString &description, const QString &text);
    void setEchoMode(QLineEdit::EchoMode mode);

    Type type() const { return m_type; }
    int mode() const { return m_mode; }
    const QList<KeyboardButton *> &keys() const { return m_keys; }
    QString text() const;
    QString description() const;

    // The wide scroll bar of boxes that are scrolled by finger.
    static QString touchScrollBarStyleSheet();

    // Called by a character key when a finger lands on it.
    void characterKeyPressed(KeyboardButton *key);

signals:
    void textEntered(QString text);

public slots:
    void accept() override;
    void shiftReleased();
    void altReleased();
    void capsReleased();
    void languageReleased();
    void backspacePressed();
    void leftListButtonPressed();
    void rightListButtonPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QPushButton *makeButton(const QString &objectName, const QString &text);
    void addKeyRow(int x0, int y0, int w, int h, int g, int n);
    void applyLayoutTexts();
    void assignKeys(const QString &blocks);
    void applyMode(int mode);

    QList<KeyboardButton *> m_keys;
    int m_mode = LC;
    Type m_type;
    EmbeddedEditInterface *m_target = nullptr;
    QPointer<QObject> m_targetGuard; // the target's widget, when it is one
    bool m_targetIsObject = false;

    QTextBrowser *m_description = nullptr;
    QLineEdit *m_editor = nullptr;
    QPushButton *m_left = nullptr;
    QPushButton *m_right = nullptr;
    QPushButton *m_enter = nullptr;
    QPushButton *m_backspace = nullptr;
    QPushButton *m_escape = nullptr;
    QPushButton *m_shift = nullptr;
    QPushButton *m_alt = nullptr;
    QPushButton *m_caps = nullptr;
    QPushButton *m_language = nullptr;
    KeyboardButton *m_space = nullptr;
};
