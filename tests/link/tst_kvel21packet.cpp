/*
 * Checks the byte layout, result codes and value conversions of the KVEL21 packets on plain byte
 * arrays, with no port involved. A filled KVEL21DataPacket goes through frameOf or replyOf into
 * bytes, which are compared with literal hex or decoded into a second packet. An 18-byte frame is
 * a 6-byte address part followed by a 12-byte data part, each closed by its own crc7. A reply has
 * the form of the data part alone, so the tail of a frame can also be given to decodeReply. The
 * cases share no packet: each builds its own.
 */
#include "kvel21packet.h"

#include <QMetaType>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Borrows the array's storage as unsigned bytes, so the array must outlive the call that uses the
// pointer and stay unchanged meanwhile.
const quint8 *u8(const QByteArray &bytes)
{
    return reinterpret_cast<const quint8 *>(bytes.constData());
}

// Takes a non-const packet because encodeFrame also stores the number of expected replies in
// p.replyCount, which some cases read afterwards.
QByteArray frameOf(KVEL21DataPacket &p)
{
    QByteArray out(KVEL21FrameSize, '\0');
    p.encodeFrame(reinterpret_cast<quint8 *>(out.data()));
    return out;
}

QByteArray replyOf(const KVEL21DataPacket &p)
{
    QByteArray out(KVEL21ReplySize, '\0');
    p.encodeReply(reinterpret_cast<quint8 *>(out.data()));
    return out;
}

// A valid reply with its checksum recomputed after the caller's change.
QByteArray withCrc(QByteArray bytes)
{
    // The checksum covers the first 11 bytes and sits in the twelfth. Without this step a changed
    // byte would spoil the checksum too, and a row could not show which check refused it. The
    // array came in by value, so the caller's copy stays as it was.
    bytes[11] = char(crc7(u8(bytes), 11));
    return bytes;
}

// The headers are given without their marker bits, since encoding adds them: AddressTime goes out
// as 0x88, and the data header, left at zero, as 0xC0.
KVEL21DataPacket readRequest()
{
    KVEL21DataPacket p;
    p.address.zerobyte = AddressTime;
    p.address.addr[0] = 1;
    p.ao = 31;
    p.code = 5;
    return p;
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in _data fills the table
// for the slot of the same name, which then runs once per row and fetches the columns by their
// names.
class TestKVEL21Packet : public QObject
{
    Q_OBJECT
private slots:
    void crc_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("crc");
        // The same five bytes open the frame in encodeFrameExample, where 0x65 follows them as the
        // sixth.
        QTest::newRow("address packet") << hex("88 01 00 00 00") << 0x65;
        QTest::newRow("abc") << QByteArray("abc") << 0x39;
        QTest::newRow("nothing") << QByteArray() << 0;
    }
    void crc()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, crc);
        QCOMPARE(int(crc7(u8(bytes), int(bytes.size()))), crc);
    }

    void encodeFrameExample()
    {
        KVEL21DataPacket p = readRequest();
        // Bytes 0 to 4 are the address header and the route, and 65 is their checksum. C0 opens
        // the data part, followed by ao (31 is 1F), ntxt and code. The last four zeros before 76
        // are data1, data2, data3 and the byte of eighth bits; 76 covers the eleven bytes from C0
        // on.
        QCOMPARE(frameOf(p), hex("88 01 00 00 00 65 C0 1F 00 05 00 00 00 00 00 00 00 76"));
        QCOMPARE(int(p.replyCount), 1);
    }

    void encodeMasksAndEighthBits()
    {
        KVEL21DataPacket p = readRequest();
        // Header values may be given with or without bit 7: the frame starts with 0x88 either way.
        p.address.zerobyte = 0x80 | AddressTime; // the marker is ignored
        p.address.addr[1] = 0x23;                // above 31: masked to 5 bits
        p.ao = 0x9F;
        p.ntxt = 0x81;
        p.code = 0x85;
        p.data3 = 0xFF;
        const QByteArray f = frameOf(p);
        QCOMPARE(quint8(f[0]), quint8(0x88));
        QCOMPARE(quint8(f[2]), quint8(0x03));
        QCOMPARE(quint8(f[5]), crc7(u8(f), 5));
        QCOMPARE(quint8(f[7]), quint8(0x1F));
        QCOMPARE(quint8(f[8]), quint8(0x01));
        QCOMPARE(quint8(f[9]), quint8(0x05));
        QCOMPARE(quint8(f[15]), quint8(0x7F));
        // A byte on the wire keeps bit 7 for headers, so the eighth bits travel together here.
        // code 0x85 is sent as 0x05 and sets bit 0, data3 0xFF is sent as 0x7F and sets bit 6,
        // which gives 0x41.
        QCOMPARE(quint8(f[16]), quint8(0x01 | 0x40)); // code and data3
        QCOMPARE(quint8(f[17]), crc7(u8(f) + 6, 11));

        KVEL21DataPacket back;
        // Decoding puts code and data3 back to 8 bits from the collected byte. ao and ntxt have no
        // place in it, so 0x9F comes back as 0x1F and 0x81 as 0x01.
        QCOMPARE(back.decodeReply(u8(f) + 6, 12), 12);
        QCOMPARE(int(back.code), 0x85);
        QCOMPARE(int(back.data3), 0xFF);
        QCOMPARE(int(back.ao), 0x1F);
        QCOMPARE(int(back.ntxt), 0x01);
    }

    void encodeAddressWithoutOutput()
    {
        KVEL21DestAddressPacket a;
        QCOMPARE(a.encodeAddress(nullptr), -1);
    }

    // Without AddressSubL the count follows the nonzero addresses: 03 04 00 00 gives 2. With it
    // the whole route counts as one reply, however many addresses it has. AddressMD adds one more
    // in both cases.
    void replyCount_data()
    {
        QTest::addColumn<int>("header");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<int>("expected");
        QTest::newRow("one device") << 0 << hex("03 00 00 00") << 1;
        QTest::newRow("one device, MD") << int(AddressMD) << hex("03 00 00 00") << 2;
        QTest::newRow("route of two") << 0 << hex("03 04 00 00") << 2;
        QTest::newRow("relayed") << int(AddressSubL) << hex("03 04 05 06") << 1;
        QTest::newRow("relayed, MD") << int(AddressSubL | AddressMD) << hex("03 04 05 00") << 2;
        QTest::newRow("no address") << 0 << hex("00 00 00 00") << 0;
    }
    void replyCount()
    {
        QFETCH(int, header);
        QFETCH(QByteArray, address);
        QFETCH(int, expected);
        KVEL21DataPacket p;
        p.address.zerobyte = quint8(header);
        for (int i = 0; i < 4; ++i)
            p.address.addr[i] = quint8(address[i]);
        // Called for its side effect on replyCount; the bytes themselves don't matter here.
        frameOf(p);
        QCOMPARE(int(p.replyCount), expected);
    }

    void decodeReply_data()
    {
        KVEL21DataPacket good;
        good.zerobyte = 0xC0 | DataCS;
        good.ao = 1;
        good.code = 0x85;
        good.status = 0x81;
        // code, status and the top data byte (0x80 of 0x80402010) have bit 7 set, so a valid round
        // trip also proves that the eighth bits are carried.
        good.setIntegerValue(0x80402010);
        const QByteArray valid = replyOf(good);

        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::newRow("valid") << valid << 12;
        QTest::newRow("too short") << valid.left(11) << -1;
        QTest::newRow("too long") << valid + '\0' << -1;
        QByteArray address = valid;
        address[0] = char(0x84);
        // With the checksum made right again, only the header can be at fault: 0x84 has the top
        // bits of an address part, not the 0xC0 of a data part.
        QTest::newRow("address header") << withCrc(address) << -2;
        QByteArray bit7 = valid;
        bit7[5] = char(0x81);
        QTest::newRow("bit 7 inside") << withCrc(bit7) << -3;
        QByteArray crc = valid;
        // Flipping the lowest bit leaves bit 7 clear, so the row reaches the checksum test and
        // gives -4, not -3.
        crc[11] = char(crc[11] ^ 0x01);
        QTest::newRow("checksum") << crc << -4;
        QByteArray both = crc;
        both[0] = char(0xBF);
        QTest::newRow("header checked before checksum") << both << -2;
    }
    void decodeReply()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        KVEL21DataPacket p;
        // Nonzero starting values show which fields a decode leaves alone; zeros could not be told
        // from a reset.
        p.address.addr[0] = 9;
        p.replyCount = 3;
        p.replyKind = 2;
        QCOMPARE(p.decodeReply(u8(bytes), int(bytes.size())), result);
        // The address part and replyCount are never touched.
        QCOMPARE(int(p.address.addr[0]), 9);
        QCOMPARE(int(p.replyCount), 3);
        if (result == 12) {
            QCOMPARE(int(p.zerobyte), 0xC4);
            QCOMPARE(int(p.code), 0x85);
            QCOMPARE(int(p.status), 0x81);
            QCOMPARE(p.integerValue(), 0x80402010u);
            // A successful decode sets replyKind to 0, while a refused one leaves the earlier 2
            // and takes over no field from the bytes.
            QCOMPARE(int(p.replyKind), 0);
        } else {
            QCOMPARE(int(p.code), 0);
            QCOMPARE(int(p.replyKind), 2);
        }
    }

    void constructFromReply()
    {
        KVEL21DataPacket ack;
        ack.zerobyte = DataCS;
        ack.code = 7;
        const QByteArray valid = replyOf(ack);
        // A constructor has no result to return, so a reply that fails to decode shows itself only
        // as an all-zero packet, as with bad below.
        const KVEL21DataPacket good(u8(valid), 12);
        QCOMPARE(int(good.code), 7);
        QCOMPARE(int(good.zerobyte), 0xC4);
        QByteArray broken = valid;
        broken[11] = char(broken[11] ^ 0x02);
        const KVEL21DataPacket bad(u8(broken), 12);
        QCOMPARE(int(bad.code), 0);
        QCOMPARE(int(bad.zerobyte), 0);
        QCOMPARE(int(bad.replyCount), 0);
    }

    void decodeFrame()
    {
        KVEL21DataPacket sent = readRequest();
        sent.address.zerobyte |= AddressSubL;
        sent.address.addr[2] = 17;
        sent.index = 0x90;
        // -3.5 with one decimal is stored as -35 in 24 bits, DD FF FF, with the 1 in data3. Like
        // index 0x90, this needs the eighth bits to survive.
        sent.setFixedValue(-3.5, 1);
        const QByteArray f = frameOf(sent);

        KVEL21DataPacket got;
        QCOMPARE(got.decodeFrame(u8(f), 18), 18);
        QCOMPARE(int(got.address.zerobyte), 0x80 | AddressTime | AddressSubL);
        QCOMPARE(int(got.address.addr[2]), 17);
        QCOMPARE(int(got.index), 0x90);
        QCOMPARE(got.fixedValue(), -3.5);
        // replyCount isn't part of the wire format: encodeFrame worked it out in sent, and
        // decoding doesn't.
        QCOMPARE(int(got.replyCount), 0);

        // decodeFrame gives -1 for each of these refusals, without the -1 to -4 that decodeReply
        // tells apart.
        QCOMPARE(got.decodeFrame(u8(f), 17), -1);
        QByteArray badCrc = f;
        badCrc[17] = char(badCrc[17] ^ 1);
        QCOMPARE(got.decodeFrame(u8(badCrc), 18), -1);
        QByteArray badAddressCrc = f;
        badAddressCrc[5] = char(badAddressCrc[5] ^ 1);
        QCOMPARE(got.decodeFrame(u8(badAddressCrc), 18), -1);
        QByteArray noDataHeader = f;
        noDataHeader[6] = char(0x84);
        QCOMPARE(got.decodeFrame(u8(noDataHeader), 18), -1);

        // An address byte above 31 passes the frame checks but leaves the
        // address part as it was.
        QByteArray wide = f;
        wide[3] = char(40);
        // 40 is above the 31 that fits in 5 bits. The checksum is recomputed over the five bytes
        // so that the range is the only thing wrong; the data part is still decoded, hence code 5
        // below.
        wide[5] = char(crc7(u8(wide), 5));
        KVEL21DataPacket kept;
        kept.address.addr[0] = 22;
        QCOMPARE(kept.decodeFrame(u8(wide), 18), 18);
        QCOMPARE(int(kept.address.addr[0]), 22);
        QCOMPARE(int(kept.code), 5);
    }

    void decodeAddress_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::newRow("valid") << hex("88 01 00 00 00 65") << 6;
        QTest::newRow("short") << hex("88 01 00 00 00") << -1;
        QTest::newRow("data header") << hex("C8 01 00 00 00 65") << -1;
        QTest::newRow("address above 31") << hex("88 20 00 00 00 65") << -1;
        QTest::newRow("checksum") << hex("88 01 00 00 00 64") << -1;
    }
    void decodeAddress()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        KVEL21DestAddressPacket a;
        // The 7 must survive a refused decode and be overwritten with 0 by an accepted one, so it
        // shows that nothing is stored before the checks pass.
        a.addr[3] = 7;
        QCOMPARE(a.decodeAddress(u8(bytes), int(bytes.size())), result);
        QCOMPARE(int(a.zerobyte), result > 0 ? 0x88 : 0);
        QCOMPARE(int(a.addr[0]), result > 0 ? 1 : 0);
        QCOMPARE(int(a.addr[3]), result > 0 ? 0 : 7);
    }

    // The value times 10^decimals goes into data0 to data2 as a signed 24-bit number, lowest byte
    // first, and data3 holds decimals. -1.25 with 2 gives -125, which is FFFF83. Halves round away
    // from zero.
    void fixedPoint_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<double>("back");
        QTest::addColumn<bool>("fits");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("-1.25") << -1.25 << 2 << hex("83 FF FF 02") << -1.25 << true;
        QTest::newRow("2.5 rounds up") << 2.5 << 0 << hex("03 00 00 00") << 3.0 << true;
        QTest::newRow("-2.5 rounds down") << -2.5 << 0 << hex("FD FF FF 00") << -3.0 << true;
        QTest::newRow("0.0215 rounds as it prints") << 0.0215 << 3 << hex("16 00 00 03") << 0.022 << true;
        QTest::newRow("-0.0215 rounds as it prints") << -0.0215 << 3 << hex("EA FF FF 03") << -0.022 << true;
        // The double nearest to 1.0005 lies just under it, so scaling and rounding the binary
        // value could give 1000. Rounding follows the printed decimal and gives 1001, which is
        // 3E9.
        QTest::newRow("1.0005, below the half in binary") << 1.0005 << 3 << hex("E9 03 00 03") << 1.001 << true;
        QTest::newRow("largest") << 838.8607 << 4 << hex("FF FF 7F 04") << 838.8607 << true;
        QTest::newRow("smallest") << -8388608.0 << 0 << hex("00 00 80 00") << -8388608.0 << true;
        // The range has to be checked after rounding: 8388607.9 is still below 8388608, but rounds
        // to it, and 800000 reads back as the most negative value.
        QTest::newRow("rounds past the largest") << 8388.6079 << 3 << hex("00 00 80 03") << -8388.608 << false;
        QTest::newRow("wider than 24 bits") << 16777217.0 << 0 << hex("01 00 00 00") << 1.0 << false;
        // A value that doesn't fit is stored all the same, by its low 24 bits. 9000000 is 895440,
        // whose top bit is set, so it reads back as 9000000 - 16777216 = -7777216.
        QTest::newRow("9000 with 3 decimals") << 9000.0 << 3 << hex("40 54 89 03") << -7777.216 << false;
        // Scaled, this is about 1e23, beyond even 64 bits. The stored number is then 0, as it is
        // for NaN and infinity, but decimals is still written.
        QTest::newRow("twenty nines") << 99999999999999999999.0 << 3 << hex("00 00 00 03") << 0.0 << false;
        QTest::newRow("NaN") << std::nan("") << 2 << hex("00 00 00 02") << 0.0 << false;
        QTest::newRow("-infinity") << -inf << 0 << hex("00 00 00 00") << 0.0 << false;
    }
    void fixedPoint()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QByteArray, data);
        QFETCH(double, back);
        QFETCH(bool, fits);
        KVEL21DataPacket p;
        QCOMPARE(p.setFixedValue(value, decimals), fits);
        QCOMPARE(KVEL21DataPacket::fixedValueFits(value, decimals), fits);
        // Starting from an empty QByteArray makes each + append a byte; adding the chars to one
        // another would sum them as integers.
        const QByteArray got = QByteArray() + char(p.data0) + char(p.data1) + char(p.data2) + char(p.data3);
        QCOMPARE(got.toHex(' '), data.toHex(' '));
        // qFuzzyCompare is relative and of no use next to 0.0, which several rows expect, so both
        // sides are shifted by 1.
        QVERIFY(qFuzzyCompare(1.0 + p.fixedValue(), 1.0 + back));
    }

    void integerPacking()
    {
        KVEL21DataPacket p;
        p.setIntegerValue(0xDEADBEEF);
        QCOMPARE(int(p.data0), 0xEF);
        QCOMPARE(int(p.data3), 0xDE);
        QCOMPARE(p.integerValue(), 0xDEADBEEFu);
    }

    void recordsCopyAndTravel()
    {
        KVEL21DataPacket p = readRequest();
        p.replyCount = 4;
        p.replyKind = 2;
        const KVEL21DataPacket copy = p;
        // Compares raw memory, so the 17 bytes must hold no padding; a field that is added or
        // widened changes the number here and at the end of this case.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&copy), 17),
                 QByteArray(reinterpret_cast<const char *>(&p), 17));
        registerKVEL21MetaTypes();
        // The second call shows that registering again does no harm, so more than one user of the
        // types may do it.
        registerKVEL21MetaTypes();
        QVERIFY(QMetaType::fromName("KVEL21DataPacket").isValid());
        QVERIFY(QMetaType::fromName("KVEL21DestAddressPacket").isValid());
        const KVEL21DataPacket zero;
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&zero), 17), QByteArray(17, '\0'));
    }
};

QTEST_GUILESS_MAIN(TestKVEL21Packet)
#include "tst_kvel21packet.moc"
