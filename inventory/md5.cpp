/*
 * Computes an MD5 digest incrementally. update() gathers bytes into 64-byte blocks, passing whole
 * blocks straight to transform() and keeping the remainder in m_buffer. finalize() feeds the
 * padding and bit length through update() and stores the state as bytes, after which hex_digest()
 * renders them. m_length counts every byte fed and alone decides how many bytes wait in the
 * buffer.
 */
#include "md5.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

using Word = std::uint32_t;

inline Word rotateLeft(Word x, int bits)
{
    // The shift counts used below lie between 4 and 23, so neither shift reaches 32.
    return (x << bits) | (x >> (32 - bits));
}

// The round functions in the forms with the shortest chain through b, the word computed last:
// what does not depend on b is added first, while b is still being computed.
inline void stepF(Word &a, Word b, Word c, Word d, Word x, Word t, int s)
{
    a += x + t;
    // Takes c's bits where b is 1 and d's where b is 0; b, the last word ready, is used only once,
    // at the end.
    a += d ^ (b & (c ^ d));
    a = rotateLeft(a, s) + b;
}

inline void stepG(Word &a, Word b, Word c, Word d, Word x, Word t, int s)
{
    // (b & d) | (c & ~d): the two halves share no bit, so they may be added one by one.
    a += x + t;
    a += c & ~d;
    a += b & d;
    a = rotateLeft(a, s) + b;
}

inline void stepH(Word &a, Word b, Word c, Word d, Word x, Word t, int s)
{
    a += x + t;
    // Grouped so that c ^ d is formed before b is needed.
    a += b ^ (c ^ d);
    a = rotateLeft(a, s) + b;
}

inline void stepI(Word &a, Word b, Word c, Word d, Word x, Word t, int s)
{
    a += x + t;
    // ~d is ready before b, leaving a single OR with b in b's chain.
    a += c ^ (b | ~d);
    a = rotateLeft(a, s) + b;
}

} // namespace

MD5::MD5()
    : m_state { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 }
{
}

// Digests count consecutive 64-byte blocks, keeping the four state words in locals until the end.
// Each block's 16 words are read little-endian, and after 64 steps the words from before the block
// are added back. The calls cycle the roles of a, d, c and b, so each call updates the word last
// updated four calls earlier.
void MD5::transform(const unsigned char *blocks, std::size_t count)
{
    Word a = m_state[0];
    Word b = m_state[1];
    Word c = m_state[2];
    Word d = m_state[3];
    for (; count > 0; --count, blocks += 64) {
        Word x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = qFromLittleEndian<Word>(blocks + 4 * i);
        const Word a0 = a;
        const Word b0 = b;
        const Word c0 = c;
        const Word d0 = d;

        stepF(a, b, c, d, x[0], 0xd76aa478, 7);
        stepF(d, a, b, c, x[1], 0xe8c7b756, 12);
        stepF(c, d, a, b, x[2], 0x242070db, 17);
        stepF(b, c, d, a, x[3], 0xc1bdceee, 22);
        stepF(a, b, c, d, x[4], 0xf57c0faf, 7);
        stepF(d, a, b, c, x[5], 0x4787c62a, 12);
        stepF(c, d, a, b, x[6], 0xa8304613, 17);
        stepF(b, c, d, a, x[7], 0xfd469501, 22);
        stepF(a, b, c, d, x[8], 0x698098d8, 7);
        stepF(d, a, b, c, x[9], 0x8b44f7af, 12);
        stepF(c, d, a, b, x[10], 0xffff5bb1, 17);
        stepF(b, c, d, a, x[11], 0x895cd7be, 22);
        stepF(a, b, c, d, x[12], 0x6b901122, 7);
        stepF(d, a, b, c, x[13], 0xfd987193, 12);
        stepF(c, d, a, b, x[14], 0xa679438e, 17);
        stepF(b, c, d, a, x[15], 0x49b40821, 22);

        stepG(a, b, c, d, x[1], 0xf61e2562, 5);
        stepG(d, a, b, c, x[6], 0xc040b340, 9);
        stepG(c, d, a, b, x[11], 0x265e5a51, 14);
        stepG(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        stepG(a, b, c, d, x[5], 0xd62f105d, 5);
        stepG(d, a, b, c, x[10], 0x02441453, 9);
        stepG(c, d, a, b, x[15], 0xd8a1e681, 14);
        stepG(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        stepG(a, b, c, d, x[9], 0x21e1cde6, 5);
        stepG(d, a, b, c, x[14], 0xc33707d6, 9);
        stepG(c, d, a, b, x[3], 0xf4d50d87, 14);
        stepG(b, c, d, a, x[8], 0x455a14ed, 20);
        stepG(a, b, c, d, x[13], 0xa9e3e905, 5);
        stepG(d, a, b, c, x[2], 0xfcefa3f8, 9);
        stepG(c, d, a, b, x[7], 0x676f02d9, 14);
        stepG(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        stepH(a, b, c, d, x[5], 0xfffa3942, 4);
        stepH(d, a, b, c, x[8], 0x8771f681, 11);
        stepH(c, d, a, b, x[11], 0x6d9d6122, 16);
        stepH(b, c, d, a, x[14], 0xfde5380c, 23);
        stepH(a, b, c, d, x[1], 0xa4beea44, 4);
        stepH(d, a, b, c, x[4], 0x4bdecfa9, 11);
        stepH(c, d, a, b, x[7], 0xf6bb4b60, 16);
        stepH(b, c, d, a, x[10], 0xbebfbc70, 23);
        stepH(a, b, c, d, x[13], 0x289b7ec6, 4);
        stepH(d, a, b, c, x[0], 0xeaa127fa, 11);
        stepH(c, d, a, b, x[3], 0xd4ef3085, 16);
        stepH(b, c, d, a, x[6], 0x04881d05, 23);
        stepH(a, b, c, d, x[9], 0xd9d4d039, 4);
        stepH(d, a, b, c, x[12], 0xe6db99e5, 11);
        stepH(c, d, a, b, x[15], 0x1fa27cf8, 16);
        stepH(b, c, d, a, x[2], 0xc4ac5665, 23);

        stepI(a, b, c, d, x[0], 0xf4292244, 6);
        stepI(d, a, b, c, x[7], 0x432aff97, 10);
        stepI(c, d, a, b, x[14], 0xab9423a7, 15);
        stepI(b, c, d, a, x[5], 0xfc93a039, 21);
        stepI(a, b, c, d, x[12], 0x655b59c3, 6);
        stepI(d, a, b, c, x[3], 0x8f0ccc92, 10);
        stepI(c, d, a, b, x[10], 0xffeff47d, 15);
        stepI(b, c, d, a, x[1], 0x85845dd1, 21);
        stepI(a, b, c, d, x[8], 0x6fa87e4f, 6);
        stepI(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        stepI(c, d, a, b, x[6], 0xa3014314, 15);
        stepI(b, c, d, a, x[13], 0x4e0811a1, 21);
        stepI(a, b, c, d, x[4], 0xf7537e82, 6);
        stepI(d, a, b, c, x[11], 0xbd3af235, 10);
        stepI(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        stepI(b, c, d, a, x[9], 0xeb86d391, 21);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    m_state[0] = a;
    m_state[1] = b;
    m_state[2] = c;
    m_state[3] = d;
}

void MD5::update(const unsigned char *input, unsigned int length)
{
    if (m_finalized) {
        std::cerr << "MD5::update:  Can't update a finalized digest!" << std::endl;
        return;
    }
    // Taken before m_length grows: the bytes waiting from earlier calls. Example: 100 bytes fed
    // earlier leave 36 buffered; a call with 40 bytes copies 28 to complete the block and digests
    // it, and the remaining 12 form no whole block and go to the buffer.
    std::size_t buffered = std::size_t(m_length % 64);
    m_length += length;
    if (buffered > 0) {
        const std::size_t take = std::min<std::size_t>(64 - buffered, length);
        std::memcpy(m_buffer + buffered, input, take);
        input += take;
        length -= unsigned(take);
        buffered += take;
        // Input that did not complete the block stays buffered, with nothing digested.
        if (buffered < 64)
            return;
        transform(m_buffer, 1);
    }
    // Whole blocks are digested where they lie, without a copy.
    transform(input, length / 64);
    // length & ~63u steps past the whole blocks just digested; the tail goes to the start of
    // m_buffer, which holds nothing at this point.
    std::memcpy(m_buffer, input + (length & ~63u), length % 64);
}

void MD5::finalize()
{
    if (m_finalized) {
        std::cerr << "MD5::finalize:  Already finalized this digest!" << std::endl;
        return;
    }
    // A one bit, zeros up to 56 bytes into a block, then the length in bits, little-endian.
    const std::uint64_t bits = m_length * 8;
    // The bit count is taken before the update() below grows m_length by the padding itself.
    // padding is sized for the largest case, 56 buffered bytes: 64 padding bytes plus 8 length
    // bytes.
    unsigned char padding[72] = { 0x80 };
    const std::size_t buffered = std::size_t(m_length % 64);
    // Brings the stream to 56 mod 64 so the 8 length bytes end a block. With 10 bytes buffered, 46
    // padding bytes plus 8 end at 64. With 60 buffered there is no room, so 60 plus 8 end at 128,
    // two blocks.
    const std::size_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    qToLittleEndian(bits, padding + padLength);
    update(padding, unsigned(padLength + 8));
    for (int i = 0; i < 4; ++i)
        qToLittleEndian(m_state[i], m_digest + 4 * i);
    m_finalized = true;
}

QByteArray MD5::hex_digest() const
{
    if (!m_finalized) {
        std::cerr << "MD5::hex_digest:  Can't get digest if you haven't "
                  << "finalized the digest!" << std::endl;
        return QByteArray();
    }
    // The 16 digest bytes become 32 lower-case hexadecimal characters.
    return QByteArray(reinterpret_cast<const char *>(m_digest), sizeof m_digest).toHex();
}
