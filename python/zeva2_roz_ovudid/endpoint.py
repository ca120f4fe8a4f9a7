# SPDX-License-Identifier: Apache-2.0
"""Endpoint: one server of a client, as the user describes it."""

from typing import NoReturn, Optional, Union

from . import validation

#: What a token may be: any object that offers the buffer protocol.
TokenBytes = Union[bytes, bytearray, memoryview]


class Endpoint:
    """A server to keep a connection to.

    `host` is a dotted IPv4 address or a host name (1 to 255 bytes in UTF-8), `port` the TCP
    port (1 to 65535), `token` the bytes sent after every connect (any bytes-like object of
    at most 1 MiB; empty sends nothing) and `client_id` the number that names the endpoint in
    reads, statistics and callbacks (0 to 4294967295; None: its position in the client's
    endpoint list + 1). A bad value raises TypeError or ValueError here; a Client checks its
    endpoints again, as they may have been changed since.

    The token is kept by reference and read when a Client is made from the endpoint; it never
    appears in a repr, an exception text or a log line, and an Endpoint cannot be pickled.
    """

    # The values are the attributes' texts in help().
    __slots__ = {
        "host": "The server's dotted IPv4 address or host name.",
        "port": "The server's TCP port.",
        "client_id": "The endpoint's number in the client, or None for its position + 1.",
        "_token": "",
    }

    def __init__(self, host: str, port: int, *, token: TokenBytes = b"",
                 client_id: Optional[int] = None) -> None:
        self._token = token
        del token  # out of the locals that a traceback may print
        self.host = validation.check_host("host", host)
        self.port = validation.check_port("port", port)
        validation.check_token_size("token", validation.token_size("token", self))
        self.client_id = validation.check_client_id("client_id", client_id)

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
        return f"Endpoint({host!r}, {port!r}, client_id={client_id!r}, token={token})"

    def __reduce__(self) -> NoReturn:
        # A pickle would carry the token out of the process (copy.copy is refused with it).
        raise TypeError("an Endpoint holds a token and cannot be pickled")
