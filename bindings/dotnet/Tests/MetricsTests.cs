// The Meter "Lgdriver", as a MeterListener sees it (what OpenTelemetry's AddMeter and
// dotnet-counters use): the counters are the library's own per port, and each device operation
// is one measurement of the duration histogram with its delivery.
using System;
using System.Collections.Generic;
using System.Diagnostics.Metrics;
using System.Linq;
using Xunit;

namespace Lgdriver.Tests;

public sealed class MetricsTests
{
    private sealed class Seen
    {
        public readonly Dictionary<string, Instrument> Instruments = new();
        public readonly List<(string Name, double Value, Dictionary<string, string> Tags)> Measured = new();

        public void Add(Instrument instrument, double value, ReadOnlySpan<KeyValuePair<string, object?>> tags)
        {
            var values = new Dictionary<string, string>();
            foreach (var tag in tags) values[tag.Key] = tag.Value?.ToString() ?? "";
            lock (Measured) Measured.Add((instrument.Name, value, values));
        }

        // The last value observed for an instrument and tags (an observable counter reports its
        // total at each collection).
        public double Last(string name, params (string Key, string Value)[] tags)
        {
            lock (Measured)
            {
                var found = Measured.Where(m => m.Name == name &&
                                                tags.All(t => m.Tags.TryGetValue(t.Key, out var v) &&
                                                              v == t.Value))
                                    .ToList();
                Assert.True(found.Count > 0, name + " observed for " + string.Join(",", tags));
                return found[^1].Value;
            }
        }
    }

    private static MeterListener Listen(Seen seen)
    {
        var listener = new MeterListener
        {
            InstrumentPublished = (instrument, l) =>
            {
                if (instrument.Meter.Name != Library.MeterName) return;
                lock (seen.Instruments) seen.Instruments[instrument.Name] = instrument;
                l.EnableMeasurementEvents(instrument);
            },
        };
        listener.SetMeasurementEventCallback<long>((i, v, tags, _) => seen.Add(i, v, tags));
        listener.SetMeasurementEventCallback<double>((i, v, tags, _) => seen.Add(i, v, tags));
        listener.Start();
        return listener;
    }

    [Fact]
    public void TheMetersInstrumentsReportTheLibrarysCountersAndEachOperationsDuration()
    {
        var seen = new Seen();
        using MeterListener listener = Listen(seen);
        using var device = new Device(Sim.Port);
        device.InitWorkingKey();
        device.PowerOn();
        Sim.Fault("bad_crc");
        Assert.Throws<NoAnswerException>(() => device.Apdu(Sim.Echo(1)));
        Sim.Fault("result=0x9004");
        Assert.Throws<DeviceRefusedException>(() => device.Apdu(Sim.Echo(2)));
        device.Apdu(Sim.Echo(3));  // a key fetch first, after the broken exchange
        device.PowerOff();
        listener.RecordObservableInstruments();

        Assert.Equal(new[] { "lgdriver.answers", "lgdriver.exchanges", "lgdriver.key_fetches",
                             "lgdriver.last_answer_time", "lgdriver.operation.duration",
                             "lgdriver.received_bytes", "lgdriver.sent_bytes" },
                     seen.Instruments.Keys.OrderBy(k => k, StringComparer.Ordinal));
        Assert.IsType<Histogram<double>>(seen.Instruments["lgdriver.operation.duration"]);
        Assert.Equal("s", seen.Instruments["lgdriver.operation.duration"].Unit);
        Assert.IsType<ObservableCounter<long>>(seen.Instruments["lgdriver.exchanges"]);

        // The observable counters are the library's numbers for the port.
        PortStatistics counted = device.Statistics;
        var port = ("port", counted.Port);
        foreach (var (delivery, name) in new[] { (Delivery.NotSent, "not_sent"),
                                                 (Delivery.Rejected, "rejected"),
                                                 (Delivery.Unconfirmed, "unconfirmed"),
                                                 (Delivery.Accepted, "accepted"),
                                                 (Delivery.Answered, "answered") })
            Assert.Equal(counted.Requests[delivery],
                         seen.Last("lgdriver.exchanges", port, ("delivery", name)));
        Assert.Equal(counted.KeyFetches, seen.Last("lgdriver.key_fetches", port));
        Assert.Equal(counted.AnswersOk, seen.Last("lgdriver.answers", port, ("result", "9000")));
        Assert.Equal(counted.AnswersRefused, seen.Last("lgdriver.answers", port, ("result", "other")));
        Assert.Equal(counted.BytesSent, seen.Last("lgdriver.sent_bytes", port));
        Assert.Equal(counted.BytesReceived, seen.Last("lgdriver.received_bytes", port));
        Assert.Equal(counted.LastAnswerTime!.Value.ToUnixTimeMilliseconds() / 1000.0,
                     seen.Last("lgdriver.last_answer_time", port), 3);

        // One duration per operation, with the port as the counters name it and its delivery.
        var durations = seen.Measured.Where(m => m.Name == "lgdriver.operation.duration").ToList();
        Assert.Equal(new[] { "init_working_key answered", "power_on answered", "apdu accepted",
                             "apdu answered", "apdu answered", "power_off answered" },
                     durations.Select(m => m.Tags["operation"] + " " + m.Tags["delivery"]));
        Assert.All(durations, m => Assert.Equal(counted.Port, m.Tags["port"]));
        Assert.All(durations, m => Assert.InRange(m.Value, 0, 10));
    }

    [Fact]
    public void NothingIsRecordedForACallRefusedBeforeTheDevice()
    {
        var seen = new Seen();
        using MeterListener listener = Listen(seen);
        using var device = new Device(Sim.Port);
        Assert.Throws<ArgumentException>(() => device.Apdu(new byte[3]));
        Assert.DoesNotContain(seen.Measured, m => m.Name == "lgdriver.operation.duration");
    }
}
