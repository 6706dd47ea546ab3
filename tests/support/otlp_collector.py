"""A loopback OTLP trace collector over gRPC that keeps every export request, decoded with the OpenTelemetry
protocol messages (never with the library's own code). Run it in the test process and the library in a child
interpreter, so the two gRPC builds never meet."""
import threading
from concurrent import futures


class OtlpCollector:
    def __init__(self):
        import grpc
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as trace_service

        self.requests = []
        self.metadata = []  # the gRPC metadata of each request, as a dict
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        handler = grpc.unary_unary_rpc_method_handler(
            self._export,
            request_deserializer=trace_service.ExportTraceServiceRequest.FromString,
            response_serializer=trace_service.ExportTraceServiceResponse.SerializeToString)
        self._response = trace_service.ExportTraceServiceResponse
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService", {"Export": handler}),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def _export(self, request, context):
        with self.lock:
            self.requests.append(request)
            self.metadata.append(dict(context.invocation_metadata()))
        return self._response()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def spans(self):
        with self.lock:
            return [span for request in self.requests for resource_spans in request.resource_spans
                    for scope_spans in resource_spans.scope_spans for span in scope_spans.spans]

    def close(self):
        self.server.stop(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def attributes(span):
    """A span's attributes as a dict of plain Python values."""
    return {kv.key: getattr(kv.value, kv.value.WhichOneof("value")) for kv in span.attributes}
