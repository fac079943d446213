#pragma once

#include <QByteArray>

#include <cstdint>

// An RFC 1321 MD5 digest of the bytes fed to one object. Misuse (feeding or finishing a
// finished digest, asking for the text before the end) writes a message to standard error
// and changes nothing.
//
// The digest is computed here rather than by a crypto library: list files name files by their
// MD5, so it is a matter of the file format, and a machine whose crypto policy forbids MD5
// (FIPS) must still read and write them.
class MD5
{
public:
    MD5();
    MD5(const MD5 &) = delete;
    MD5 &operator=(const MD5 &) = delete;

    void update(const unsigned char *input, unsigned int length);
    void finalize();
    // 32 lower-case hexadecimal characters, or an empty text before finalize().
    QByteArray hex_digest() const;

    bool isFinalized() const { return m_finalized; }

private:
    void transform(const unsigned char *blocks, std::size_t count);

    std::uint32_t m_state[4];
    std::uint64_t m_length = 0; // bytes fed so far
    unsigned char m_buffer[64]; // the start of an incomplete block
    unsigned char m_digest[16] = {};
    bool m_finalized = false;
};
