/*
 * Carries decoded device values to the touch fields of a page. collect sorts the fields into lists
 * by command key, and show writes a value into the fields listed under its key, so show does
 * nothing until collect has run. The widgets are kept as plain pointers: after fields are added to
 * or removed from the page, collect has to run again.
 */
#include "boundfields.h"

#include "checkboxembedded.h"
#include "comboboxembedded.h"
#include "lineeditembedded.h"

void BoundFields::collect(const QWidget *page)
{
    // Looked up once, not by walking the whole page on every poll.
    fieldsByKey.clear();
    for (QWidget *widget : page->findChildren<QWidget *>()) {
        if (auto *edit = qobject_cast<LineEditEmbedded *>(widget)) {
            if (edit->protocol() != Command_Types::NONE_PROTOCOL)
                fieldsByKey[edit->commandCode() * 256 + edit->commandCodeParam()].append(widget);
        } else if (auto *combo = qobject_cast<ComboBoxEmbedded *>(widget)) {
            // Code 3 with parameter 2 gives key 3 * 256 + 2 = 770; parameters from 0 to 255 keep
            // the keys of different codes apart.
            fieldsByKey[combo->commandCode() * 256 + combo->commandCodeParam()].append(widget);
        } else if (auto *check = qobject_cast<CheckBoxEmbedded *>(widget)) {
            fieldsByKey[check->commandCode() * 256 + check->commandCodeParam()].append(widget);
        }
    }
}

void BoundFields::show(int key, const QString &text, int selection) const
{
    // An unknown key yields an empty list, so a value that has no field on this page is passed
    // over.
    for (QWidget *widget : fieldsByKey.value(key)) {
        if (auto *edit = qobject_cast<LineEditEmbedded *>(widget)) {
            if (edit->text() != text) // the weight comes every pass, mostly unchanged
                edit->setText(text);
        }
        else if (auto *combo = qobject_cast<ComboBoxEmbedded *>(widget))
            combo->setCurrentIndex(selection);
        else if (auto *check = qobject_cast<CheckBoxEmbedded *>(widget))
            check->setItChecked(uint(selection));
    }
}
