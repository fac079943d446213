#include "md5.h"

#include <openssl/evp.h>

#include <iostream>

void MD5::ContextDeleter::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

MD5::MD5()
    : m_context(EVP_MD_CTX_new())
{
    // The crypto library's MD5 is the hand-tuned one. Should it ever fail, the object keeps no
    // context and its text becomes one that no real digest can equal.
    if (m_context && EVP_DigestInit_ex(m_context.get(), EVP_md5(), nullptr) != 1)
        m_context.reset();
}

MD5::~MD5() = default;

void MD5::update(const unsigned char *input, unsigned int length)
{
    if (m_finalized) {
        std::cerr << "MD5::update:  Can't update a finalized digest!" << std::endl;
        return;
    }
    if (m_context && length > 0 && EVP_DigestUpdate(m_context.get(), input, length) != 1)
        m_context.reset();
}

void MD5::finalize()
{
    if (m_finalized) {
        std::cerr << "MD5::finalize:  Already finalized this digest!" << std::endl;
        return;
    }
    unsigned int size = 0;
    m_failed = !m_context || EVP_DigestFinal_ex(m_context.get(), m_digest, &size) != 1
        || size != sizeof m_digest;
    m_context.reset();
    m_finalized = true;
}

QByteArray MD5::hex_digest() const
{
    if (!m_finalized) {
        std::cerr << "MD5::hex_digest:  Can't get digest if you haven't "
                  << "finalized the digest!" << std::endl;
        return QByteArray();
    }
    if (m_failed)
        return QByteArrayLiteral("MD5 digest unavailable");
    return QByteArray(reinterpret_cast<const char *>(m_digest), sizeof m_digest).toHex();
}
