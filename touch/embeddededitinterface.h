#pragma once

#include <QString>

// The hook through which the on-screen keyboard hands back the accepted text.
class EmbeddedEditInterface
{
public:
    virtual ~EmbeddedEditInterface();
    virtual void enterText(QString text) = 0;
};
