using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Diagnostics.Metrics;

namespace Lgdriver
{
    // The Meter "Lgdriver": what the native library counts per port, for OpenTelemetry
    // (AddMeter("Lgdriver")), dotnet-counters and any MeterListener.
    //
    // The counters are observable instruments over the library's own counters (lg_statistics_at
    // at each collection): the same numbers as PortStatistics and the metrics file, every
    // exchange included (the library's own working-key fetches, the calls made before anyone
    // listened), cumulative since the process started as a counter is, and nothing spent per
    // exchange. A histogram cannot be observed, and the library hands out no exchange one by
    // one, only bucket counts: the duration histogram is recorded here, once per device
    // operation, with the time the host waited for it (the working-key fetch before a command
    // included) and the delivery it ended with. It costs a look at Enabled when nobody listens.
    internal static class Metrics
    {
        internal const string MeterName = "Lgdriver";

        internal static readonly Meter Meter =
            new Meter(MeterName, typeof(Metrics).Assembly.GetName().Version?.ToString());

        private static readonly Histogram<double> Duration = Meter.CreateHistogram<double>(
            "lgdriver.operation.duration", "s",
            "How long each device operation took, as the host waited for it (the working-key " +
                "fetch before a command included), by port, operation and delivery.");

        // Tag values as the metrics file's labels spell them.
        private static readonly string[] DeliveryNames =
            { "not_sent", "rejected", "unconfirmed", "accepted", "answered" };

        static Metrics()
        {
            Meter.CreateObservableCounter(
                "lgdriver.exchanges", ObserveExchanges, "{exchange}",
                "Requests to the device (the library's own working-key fetches included), by " +
                    "port and by how far each got: not_sent, rejected, unconfirmed, accepted, " +
                    "answered.");
            Meter.CreateObservableCounter(
                "lgdriver.answers", ObserveAnswers, "{answer}",
                "Valid answers of the device, by port and result code: 9000 or other.");
            Meter.CreateObservableCounter(
                "lgdriver.key_fetches", () => PerPort(s => s.KeyFetches), "{fetch}",
                "Working-key requests, by port, whatever became of them.");
            Meter.CreateObservableCounter(
                "lgdriver.sent_bytes", () => PerPort(s => s.BytesSent), "By",
                "Bytes written to the line, by port.");
            Meter.CreateObservableCounter(
                "lgdriver.received_bytes", () => PerPort(s => s.BytesReceived), "By",
                "Bytes read from the line, by port.");
            Meter.CreateObservableGauge(
                "lgdriver.last_answer_time", ObserveLastAnswer, "s",
                "When the device on the port last answered, in seconds since 1970 (UTC).");
        }

        internal static string DeliveryName(Delivery delivery)
        {
            int i = (int)delivery;
            return i >= 0 && i < DeliveryNames.Length ? DeliveryNames[i] : i.ToString();
        }

        // Makes sure the instruments exist: a listener that starts before the first device
        // still sees them published once one is made.
        internal static void Touch()
        {
        }

        internal static bool Recording => Duration.Enabled;

        internal static void RecordOperation(string port, string operation, Delivery delivery,
                                             long startTimestamp)
        {
            double seconds =
                (Stopwatch.GetTimestamp() - startTimestamp) / (double)Stopwatch.Frequency;
            Duration.Record(seconds, new KeyValuePair<string, object?>("port", port),
                            new KeyValuePair<string, object?>("operation", operation),
                            new KeyValuePair<string, object?>("delivery", DeliveryName(delivery)));
        }

        private static IEnumerable<Measurement<long>> ObserveExchanges()
        {
            foreach (PortStatistics s in Snapshot())
            {
                var port = new KeyValuePair<string, object?>("port", s.Port);
                foreach (KeyValuePair<Delivery, long> r in s.Requests)
                    yield return new Measurement<long>(
                        r.Value, port,
                        new KeyValuePair<string, object?>("delivery", DeliveryName(r.Key)));
            }
        }

        private static IEnumerable<Measurement<long>> ObserveAnswers()
        {
            foreach (PortStatistics s in Snapshot())
            {
                var port = new KeyValuePair<string, object?>("port", s.Port);
                yield return new Measurement<long>(
                    s.AnswersOk, port, new KeyValuePair<string, object?>("result", "9000"));
                yield return new Measurement<long>(
                    s.AnswersRefused, port, new KeyValuePair<string, object?>("result", "other"));
            }
        }

        private static IEnumerable<Measurement<long>> PerPort(Func<PortStatistics, long> value)
        {
            foreach (PortStatistics s in Snapshot())
                yield return new Measurement<long>(
                    value(s), new KeyValuePair<string, object?>("port", s.Port));
        }

        private static IEnumerable<Measurement<double>> ObserveLastAnswer()
        {
            foreach (PortStatistics s in Snapshot())
            {
                if (s.LastAnswerTime is DateTimeOffset at)
                    yield return new Measurement<double>(
                        at.ToUnixTimeMilliseconds() / 1000.0,
                        new KeyValuePair<string, object?>("port", s.Port));
            }
        }

        // A collection that runs while the native library cannot be loaded reports nothing
        // rather than fail the host's exporter.
        private static IReadOnlyList<PortStatistics> Snapshot()
        {
            try
            {
                return Library.Statistics;
            }
            catch (DllNotFoundException)
            {
                return Array.Empty<PortStatistics>();
            }
            catch (EntryPointNotFoundException)
            {
                return Array.Empty<PortStatistics>();
            }
        }
    }
}
