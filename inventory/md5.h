#pragma once

#include <QByteArray>

#include <memory>

struct evp_md_ctx_st;

// An RFC 1321 MD5 digest of the bytes fed to one object. Misuse (feeding or finishing a
// finished digest, asking for the text before the end) writes a message to standard error
// and changes nothing.
class MD5
{
public:
    MD5();
    ~MD5();
    MD5(const MD5 &) = delete;
    MD5 &operator=(const MD5 &) = delete;

    void update(const unsigned char *input, unsigned int length);
    void finalize();
    // 32 lower-case hexadecimal characters, or an empty text before finalize().
    QByteArray hex_digest() const;

    bool isFinalized() const { return m_finalized; }

private:
    struct ContextDeleter
    {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
    unsigned char m_digest[16] = {};
    bool m_finalized = false;
    bool m_failed = false;
};
