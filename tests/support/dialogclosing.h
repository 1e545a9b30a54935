#pragma once

class QDialog;

// Every way an operator or the program closes a dialog.
enum class DialogClosing { ByButton, ByEscape, ByWindowClose, ByReject };

// Closes the dialog that way; button names its own close button.
void closeDialog(QDialog &dialog, DialogClosing way, const char *button);
