"""The scripted upstream that the provider tests and the demo call."""

import http.client
import socket


class TestStubConnections:
    def test_replies_leave_without_waiting_for_nagle(self, upstream):
        # Without TCP_NODELAY a reused connection's reply waits for the peer's
        # delayed ACK (about 40 ms), which skews every figure taken against the stub.
        options = []

        class Recording(upstream.server.RequestHandlerClass):
            def handle(self):
                options.append(self.connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
                super().handle()

        upstream.server.RequestHandlerClass = Recording
        connection = http.client.HTTPConnection("127.0.0.1", upstream.port, timeout=10)
        try:
            for _ in range(2):
                connection.request("POST", "/v1/chat/completions", body=b'{"model": "m"}')
                assert connection.getresponse().read()
        finally:
            connection.close()
        assert len(upstream.requests) == 2
        assert options == [1]
