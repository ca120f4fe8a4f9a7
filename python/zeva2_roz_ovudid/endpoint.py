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
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        if "\0" in host:
            raise ValueError("host must not contain a NUL character")
        try:
            memoryview(token)
        except TypeError:
            raise TypeError(f"token must be bytes-like, not {type(token).__name__}") from None
        self.host = host
        self.port = port
        self.client_id = client_id
        self._token = token

    @property
    def token(self):
        return self._token

    def __repr__(self):
        return (
            f"Endpoint({self.host!r}, {self.port!r}, client_id={self.client_id!r},"
            f" token=<{memoryview(self._token).nbytes} bytes>)"
        )

    def __reduce__(self):
        # A pickle would carry the token out of the process.
        raise TypeError("an Endpoint holds a token and cannot be pickled")
