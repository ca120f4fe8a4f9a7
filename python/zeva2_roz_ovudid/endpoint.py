# SPDX-License-Identifier: Apache-2.0
"""Endpoint: one server of a client, as the user describes it; Tls: its TLS settings."""

from typing import NoReturn, Optional, Union

from . import validation

#: What a token may be: any object that offers the buffer protocol.
TokenBytes = Union[bytes, bytearray, memoryview]
#: What a PEM text may be: a str or any bytes-like object.
PemText = Union[str, bytes, bytearray, memoryview]


class Tls:
    """TLS for an endpoint: the server's certificate is always verified.

    `ca_pem` is the CA certificates to trust (PEM; needed unless `system_trust` is True, which
    also trusts /etc/ssl/certs/ca-certificates.crt), `server_name` the name or dotted IPv4
    address the certificate must carry (None: the endpoint's host; a name is also sent as
    SNI), `cert_pem` and `key_pem` a client certificate and its unencrypted key (both or
    neither), `pin_sha256` the 32-byte SHA-256 of the server certificate's DER
    SubjectPublicKeyInfo, checked besides the chain (None: no pin). A PEM text is a str or
    any bytes-like object of at most 4 MiB. A bad value raises TypeError or ValueError here.

    The objects are kept by reference, as given, and read in place when a Client is made:
    the library parses them into its TLS context and keeps none of the texts. Python makes no
    copy of them (a str is read as its UTF-8 form, which for ASCII text is the str's own
    storage), so none is left to clear; a bytes or str key stays in memory as long as the
    caller keeps it (a bytearray can be cleared by its owner once the Client exists). The PEM
    texts never appear in a repr or an exception text, and a Tls cannot be pickled. Needs a
    1.1 library: an older one refuses a TLS endpoint with RuntimeError.
    """

    __slots__ = {
        "ca_pem": "The CA certificates to trust (PEM), or None.",
        "system_trust": "Whether the system's trust store is trusted too.",
        "server_name": "The name the certificate must carry, or None for the endpoint's host.",
        "cert_pem": "The client certificate (PEM), or None.",
        "key_pem": "The client certificate's private key (PEM), or None.",
        "pin_sha256": "The SHA-256 of the server's SubjectPublicKeyInfo, or None.",
    }

    def __init__(self, *, ca_pem: Optional[PemText] = None, system_trust: bool = False,
                 server_name: Optional[str] = None, cert_pem: Optional[PemText] = None,
                 key_pem: Optional[PemText] = None,
                 pin_sha256: Optional[TokenBytes] = None) -> None:
        self.ca_pem = ca_pem
        self.system_trust = system_trust
        self.server_name = server_name
        self.cert_pem = cert_pem
        self.key_pem = key_pem
        del key_pem  # out of the locals that a traceback may print
        self.pin_sha256 = pin_sha256
        validation.check_tls("tls", self)

    def __repr__(self) -> str:
        def size(name: str) -> str:
            value = getattr(self, name, None)
            if value is None:
                return "None"
            try:
                length = len(value.encode("utf-8")) if isinstance(value, str) \
                    else memoryview(value).nbytes
            except (TypeError, UnicodeEncodeError):
                return "<?>"
            return f"<{length} bytes>"

        return (f"Tls(ca_pem={size('ca_pem')}, system_trust="
                f"{getattr(self, 'system_trust', None)!r}, server_name="
                f"{getattr(self, 'server_name', None)!r}, cert_pem={size('cert_pem')},"
                f" key_pem={size('key_pem')}, pin_sha256={size('pin_sha256')})")

    def __reduce__(self) -> NoReturn:
        raise TypeError("a Tls may hold a private key and cannot be pickled")


class Endpoint:
    """A server to keep a connection to.

    `host` is a dotted IPv4 address or a host name (1 to 255 bytes in UTF-8), `port` the TCP
    port (1 to 65535), `token` the bytes sent after every connect (any bytes-like object of
    at most 1 MiB; empty sends nothing), `client_id` the number that names the endpoint in
    reads, statistics and callbacks (0 to 4294967295; None: its position in the client's
    endpoint list + 1) and `tls` a Tls for a TLS connection (None: plain TCP). A bad value
    raises TypeError or ValueError here; a Client checks its endpoints again, as they may
    have been changed since.

    The token is kept by reference and read when a Client is made from the endpoint; it never
    appears in a repr, an exception text or a log line, and an Endpoint cannot be pickled.
    """

    # The values are the attributes' texts in help().
    __slots__ = {
        "host": "The server's dotted IPv4 address or host name.",
        "port": "The server's TCP port.",
        "client_id": "The endpoint's number in the client, or None for its position + 1.",
        "tls": "The endpoint's Tls, or None for plain TCP.",
        "_token": "",
    }

    def __init__(self, host: str, port: int, *, token: TokenBytes = b"",
                 client_id: Optional[int] = None, tls: Optional[Tls] = None) -> None:
        self._token = token
        del token  # out of the locals that a traceback may print
        self.host = validation.check_host("host", host)
        self.port = validation.check_port("port", port)
        validation.check_token_size("token", validation.token_size("token", self))
        self.client_id = validation.check_client_id("client_id", client_id)
        validation.check_tls("tls", tls)
        self.tls = tls

    @property
    def token(self) -> TokenBytes:
        """The token as it was given (not a copy)."""
        return self._token

    def __repr__(self) -> str:
        # Also called on a half-made Endpoint, by a traceback that prints locals.
        try:
            token = f"<{memoryview(self._token).nbytes} bytes>"
        except (AttributeError, TypeError):
            token = "<none>"
        host, port, client_id = (getattr(self, name, None) for name in ("host", "port",
                                                                         "client_id"))
        tls = getattr(self, "tls", None)
        shown_tls = "" if tls is None else f", tls={tls!r}"
        return (f"Endpoint({host!r}, {port!r}, client_id={client_id!r}, token={token}"
                f"{shown_tls})")

    def __reduce__(self) -> NoReturn:
        # A pickle would carry the token out of the process (copy.copy is refused with it).
        raise TypeError("an Endpoint holds a token and cannot be pickled")
