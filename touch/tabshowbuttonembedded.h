#pragma once

#include <QPointer>
#include <QPushButton>

class QTabWidget;

// Switches a tab widget, found by its object name, to a given page.
class TabShowButtonEmbedded : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(QString tabWidgetObjectName READ tabWidgetObjectName WRITE setTabWidgetObjectName)
    Q_PROPERTY(uint tabNumber READ tabNumber WRITE setTabNumber)
public:
    explicit TabShowButtonEmbedded(QWidget *parent = nullptr);

    QString tabWidgetObjectName() const { return m_tabWidgetObjectName; }
    // Looks the tab widget up at once; it may not exist yet.
    void setTabWidgetObjectName(const QString &name);
    uint tabNumber() const { return m_tabNumber; }
    void setTabNumber(uint number) { m_tabNumber = number; }
    QTabWidget *tabWidget() const { return m_tabWidget; }

private slots:
    void TabShow();

private:
    QTabWidget *findTabWidget() const;

    QPointer<QTabWidget> m_tabWidget;
    QString m_tabWidgetObjectName;
    uint m_tabNumber = 0;
};
