/*
 * Switches the page of a tab widget that is known only by its object name. The lookup runs when
 * the name is set and again on release while there is no widget to use, so the button may be
 * created before its target.
 */
#include "tabshowbuttonembedded.h"

#include <QApplication>
#include <QTabWidget>

TabShowButtonEmbedded::TabShowButtonEmbedded(QWidget *parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QPushButton::released, this, &TabShowButtonEmbedded::TabShow);
}

void TabShowButtonEmbedded::setTabWidgetObjectName(const QString &name)
{
    m_tabWidgetObjectName = name;
    m_tabWidget = findTabWidget();
}

QTabWidget *TabShowButtonEmbedded::findTabWidget() const
{
    if (m_tabWidgetObjectName.isEmpty())
        return nullptr;
    // The button's own window first, so that a second window with the same
    // form cannot take over the page switching.
    if (auto *own = window()->findChild<QTabWidget *>(m_tabWidgetObjectName))
        return own;
    const QWidgetList all = QApplication::allWidgets();
    for (QWidget *w : all) {
        auto *tab = qobject_cast<QTabWidget *>(w);
        if (tab && tab->objectName() == m_tabWidgetObjectName)
            return tab;
    }
    return nullptr;
}

void TabShowButtonEmbedded::TabShow()
{
    // The QPointer turns null when the tab widget is destroyed, so this also picks up a
    // replacement with the same name.
    if (!m_tabWidget)
        m_tabWidget = findTabWidget();
    if (!m_tabWidget)
        return;
    m_tabWidget->setCurrentIndex(int(m_tabNumber));
}
