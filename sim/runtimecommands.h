#pragma once

#include <QString>

class DoserModel;
class LineResponder;

enum class RunTimeCommandResult { Done, Quit, Unknown, BadArgument };

// Applies one line of the simulator's console (standard input or --exec);
// message is what to print back.
RunTimeCommandResult applyRunTimeCommand(const QString &line, DoserModel &model, LineResponder &responder,
                                         qint64 nowUs, QString *message);
