"""HTTPS and WSS for the map's server (`--http-cert FILE --http-key FILE`), through the
ssl module: TLS 1.2 or later, the certificate chain and its key in PEM files."""

import ssl

from ..errors import InputError


def server_context(cert, key):
    """The ssl.SSLContext of a server certificate and its key; InputError with one line
    for files that are missing, unreadable or do not belong together."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if hasattr(ssl, "TLSVersion"):
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    else:                       # CPython 3.6
        context.options |= ssl.OP_NO_TLSv1 | ssl.OP_NO_TLSv1_1
    try:
        context.load_cert_chain(cert, key)
    except OSError as exc:
        raise InputError("cannot read the certificate %s or its key %s: %s"
                         % (cert, key, exc.strerror or exc))
    except ssl.SSLError as exc:
        raise InputError("the certificate %s and the key %s cannot serve HTTPS: %s"
                         % (cert, key, exc.reason or exc))
    return context
