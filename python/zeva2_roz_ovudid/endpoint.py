# SPDX-License-Identifier: Apache-2.0
"""Endpoint: one server of a client, as the user describes it."""


class Endpoint:
    """A server to keep a connection to: `host` (dotted IPv4 address or host name), `port`,
    the `token` bytes sent after every connect (any bytes-like object; empty sends nothing) and
    the `client_id` that names the endpoint in reads, statistics and callbacks (default: its
    position in the client's endpoint list).

    The token is kept by reference and read when a Client is made from the endpoint; it never
    appears in a repr, an exception text or a log line.
    """

    __slots__ = ("host", "port", "client_id", "_token")

    def __init__(self, host, port, *, token=b"", client_id=None):
        self._token = token
        del token  # out of the locals that a traceback may print
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        if "\0" in host:
            raise ValueError("host must not contain a NUL character")
        try:
            memoryview(self._token)
        except TypeError:
            raise TypeError(f"token must be bytes-like, not {type(self._token).__name__}") from None
        self.host = host
        self.port = port
        self.client_id = client_id

    @property
    def token(self):
        return self._token

    def __repr__(self):
        # Also called on a half-made Endpoint, by a traceback that prints locals.
        try:
            token = f"<{memoryview(self._token).nbytes} bytes>"
        except (AttributeError, TypeError):
            token = "<none>"
        host, port, client_id = (getattr(self, name, None) for name in self.__slots__[:3])
        return f"Endpoint({host!r}, {port!r}, client_id={client_id!r}, token={token})"

    def __reduce__(self):
        # A pickle would carry the token out of the process.
        raise TypeError("an Endpoint holds a token and cannot be pickled")
