// The counters per port (Device.Statistics, Library.Statistics) and the failure kinds in English
// words, over lgsim's faults: each fault counted once by its delivery, and reported with its kind
// beside the library's own text.
using System;
using System.Linq;
using System.Threading.Tasks;
using Xunit;

namespace Lgdriver.Tests;

public sealed class StatisticsTests
{
    // The fault for the APDU, the delivery it ends with, its kind; the exception (null: none).
    public static TheoryData<string, Delivery, Failure, Type?> Faults => new()
    {
        { "", Delivery.Answered, Failure.None, null },
        { "result=0x6A82", Delivery.Answered, Failure.DeviceRefused, typeof(DeviceRefusedException) },
        { "firmware", Delivery.Answered, Failure.Firmware, typeof(DeviceRefusedException) },
        { "nak", Delivery.Rejected, Failure.Nak, typeof(NoAnswerException) },
        { "silent", Delivery.Unconfirmed, Failure.NoAcceptance, typeof(NoAnswerException) },
        { "garbage_ack", Delivery.Unconfirmed, Failure.BadAcceptance, typeof(NoAnswerException) },
        { "short_header", Delivery.Accepted, Failure.ShortAnswer, typeof(NoAnswerException) },
        { "bad_stx", Delivery.Accepted, Failure.MalformedAnswer, typeof(NoAnswerException) },
        { "bad_crc", Delivery.Accepted, Failure.CheckValue, typeof(NoAnswerException) },
    };

    [Theory]
    [MemberData(nameof(Faults))]
    public void EachFaultCountsOnceByItsDeliveryAndSaysItsKind(string fault, Delivery delivery,
                                                                Failure failure, Type? error)
    {
        using var device = new Device(Sim.Port);
        device.InitWorkingKey();  // in step: the APDU is the one exchange counted
        device.PowerOn();
        PortStatistics before = device.Statistics;
        if (fault.Length != 0) Sim.Fault(fault);
        Exception? thrown = Record.Exception(() => device.Apdu(Sim.Echo(0x42)));
        PortStatistics after = device.Statistics;

        Assert.Equal(before.Port, after.Port);
        foreach (Delivery d in Enum.GetValues<Delivery>())
            Assert.Equal(d == delivery ? 1 : 0, after.Requests[d] - before.Requests[d]);
        Assert.Equal(before.KeyFetches, after.KeyFetches);
        Assert.Equal(1, after.Durations.Sum(b => b.Exchanges) - before.Durations.Sum(b => b.Exchanges));
        Assert.True(after.TotalDuration > before.TotalDuration);
        bool answered = delivery == Delivery.Answered;
        Assert.Equal(failure == Failure.None ? 1 : 0, after.AnswersOk - before.AnswersOk);
        Assert.Equal(answered && failure != Failure.None ? 1 : 0,
                     after.AnswersRefused - before.AnswersRefused);
        if (!answered)
        {
            Assert.Equal(failure, after.LastFailure);
            Assert.NotNull(after.LastFailureTime);
        }
        if (error == null)
        {
            Assert.Null(thrown);
            Assert.NotNull(after.LastAnswerTime);
            device.PowerOff();
            return;
        }

        // The kind and its English words, after the library's own text, which keeps its place.
        var e = Assert.IsAssignableFrom<LgException>(thrown);
        Assert.IsType(error, e);
        Assert.Equal(failure, e.Failure);
        Assert.Equal(Library.FailureText(failure), e.FailureText);
        Assert.NotEqual("", e.FailureText);
        if (e is NoAnswerException noAnswer)
        {
            Assert.Equal(delivery, noAnswer.Delivery);
            Assert.StartsWith(Sim.Port + ": No usable answer from the device: " + noAnswer.Reason,
                              e.Message);
            Assert.EndsWith(" [" + e.FailureText + "; Delivery." + delivery + "]", e.Message);
        }
        else
        {
            var refused = (DeviceRefusedException)e;
            Assert.StartsWith(string.Format("{0}: The device refused the command: 0x{1:X4} {2}",
                                            Sim.Port, refused.Code, refused.Text),
                              e.Message);
            Assert.EndsWith(" [" + e.FailureText + "]", e.Message);
        }
        device.PowerOff();
    }

    [Fact]
    public void APortThatDoesNotOpenCountsTheKeyFetchAndTheCommandAsNotSent()
    {
        string port = "/nonexistent/lgsim-port-" + Guid.NewGuid().ToString("N");
        using var device = new Device(port);
        var e = Assert.Throws<NoAnswerException>(() => device.Identify());
        Assert.Equal(Failure.PortNotOpened, e.Failure);
        Assert.EndsWith(" [the port could not be opened; Delivery.NotSent]", e.Message);
        PortStatistics counted = device.Statistics;
        Assert.Equal(port, counted.Port);
        Assert.Equal(2, counted.Requests[Delivery.NotSent]);  // the key fetch before it, and it
        Assert.Equal(2, counted.Exchanges);
        Assert.Equal(1, counted.KeyFetches);
        Assert.Equal(0, counted.Durations.Sum(b => b.Exchanges));  // neither reached the line
        Assert.Equal(Failure.PortNotOpened, counted.LastFailure);
        Assert.Null(counted.LastAnswerTime);
        Assert.Contains(Library.Statistics, s => s.Port == port);
    }

    [Fact]
    public void TheRecordOfAPortAndEveryPortOfTheProcess()
    {
        using var device = new Device(Sim.Port);
        DateTimeOffset start = DateTimeOffset.UtcNow;
        PortStatistics before = device.Statistics;
        device.InitWorkingKey();
        device.Identify();
        PortStatistics after = device.Statistics;
        Assert.Equal(1, after.KeyFetches - before.KeyFetches);
        Assert.Equal(2, after.Requests[Delivery.Answered] - before.Requests[Delivery.Answered]);
        Assert.Equal(2, after.AnswersOk - before.AnswersOk);
        Assert.True(after.BytesSent > before.BytesSent && after.BytesReceived > before.BytesReceived);
        Assert.True(after.LastAnswerTime >= start.AddSeconds(-1), after.LastAnswerTime.ToString());
        Assert.Equal(TimeSpan.Zero, after.LastAnswerTime!.Value.Offset);
        Assert.Equal(new[] { 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5,
                             double.PositiveInfinity },
                     after.Durations.Select(b => b.UpperBound));
        Assert.Equal(after.Requests.Values.Sum(), after.Exchanges);

        using var other = new Device(Sim.Port2);
        other.Identify();
        var ports = Library.Statistics.Select(s => s.Port).ToList();
        Assert.Equal(ports.Distinct().Count(), ports.Count);
        Assert.Contains(device.Statistics.Port, ports);
        Assert.Contains(other.Statistics.Port, ports);
        Assert.NotEqual(device.Statistics.Port, other.Statistics.Port);
        Assert.StartsWith(after.Port + ": " + after.Exchanges + " exchanges (", after.ToString());
    }

    // Reading the counters does not wait for the call running on the device, and is refused
    // after Dispose.
    [Fact]
    public async Task StatisticsDoesNotWaitForTheRunningCall()
    {
        var device = new Device(Sim.Port);
        device.Identify();
        Task<Identity> running;
        using (var gate = new Gate())
        {
            running = device.IdentifyAsync();
            gate.WaitEntered();
            Task<PortStatistics> read = Task.Run(() => device.Statistics);
            Assert.True(await Task.WhenAny(read, Task.Delay(TimeSpan.FromSeconds(10))) == read,
                        "Statistics waited for the call");
            Assert.False(running.IsCompleted);
            gate.Release();
        }
        Assert.Equal(Sim.Identifier, (await running).Identifier);
        device.Dispose();
        Assert.Throws<ObjectDisposedException>(() => device.Statistics);
    }
}
