#pragma once

#include <QtGlobal>

// The four address values a widget's address-carrying signals pass on
// (Address0..Address3 in the forms); each reads and writes its own member.
class EmbeddedAddress
{
public:
    uint address0() const { return m_address[0]; }
    uint address1() const { return m_address[1]; }
    uint address2() const { return m_address[2]; }
    uint address3() const { return m_address[3]; }
    void setAddress0(uint value) { m_address[0] = value; }
    void setAddress1(uint value) { m_address[1] = value; }
    void setAddress2(uint value) { m_address[2] = value; }
    void setAddress3(uint value) { m_address[3] = value; }

protected:
    uint m_address[4] = {0, 0, 0, 0};
};
