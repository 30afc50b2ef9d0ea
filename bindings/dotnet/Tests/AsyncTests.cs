// The async calls: on a thread of the Device's own, in the order they were made, cancelled only
// before they start, ended by Dispose while queued.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Lgdriver.Tests;

public sealed class AsyncTests
{
    [Fact]
    public async Task TheCallerIsFreeWhileTheCallRuns()
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        int caller = Environment.CurrentManagedThreadId;
        int exchange = 0;
        using var gate = new Gate(line => exchange = Environment.CurrentManagedThreadId);
        Task<Identity> identify = device.IdentifyAsync();
        gate.WaitEntered();
        // The exchange is held inside the trace, and the call has returned all the same.
        Assert.False(identify.IsCompleted);
        gate.Release();
        Assert.Equal(Sim.Identifier, (await identify).Identifier);
        Assert.NotEqual(caller, exchange);
        device.Identify();  // a blocking call traces on its caller's thread, for comparison
        Assert.Equal(Environment.CurrentManagedThreadId, exchange);
    }

    // A window's thread that waits for a call: nothing of the call may need that thread's
    // context, or the two would wait for each other.
    [Fact]
    public void ACallEndsWithoutTheCallersContext()
    {
        using var device = new Device(Sim.Port);
        SynchronizationContext? saved = SynchronizationContext.Current;
        var context = new UnpumpedContext();
        SynchronizationContext.SetSynchronizationContext(context);
        try
        {
            Task<byte[]> atr = device.PowerOnAsync();
#pragma warning disable xUnit1031  // blocking on purpose: what a window's thread may do
            Assert.True(atr.Wait(TimeSpan.FromSeconds(10)), "the call ended");
            Assert.Equal(Sim.Atr, atr.Result);
#pragma warning restore xUnit1031
            Assert.Equal(0, context.Posted);
        }
        finally
        {
            SynchronizationContext.SetSynchronizationContext(saved);
        }
        device.PowerOff();
    }

    private sealed class UnpumpedContext : SynchronizationContext
    {
        public int Posted;

        public override void Post(SendOrPostCallback d, object? state) => Interlocked.Increment(ref Posted);

        public override void Send(SendOrPostCallback d, object? state) => Interlocked.Increment(ref Posted);
    }

    [Fact]
    public async Task ACallCancelledBeforeItStartsNeverTouchesTheDevice()
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        var trace = new TraceRecorder(install: false);

        // Cancelled before the call.
        var cancelled = new CancellationTokenSource();
        cancelled.Cancel();
        Task<Identity> early = device.IdentifyAsync(cancelled.Token);
        Assert.True(early.IsCanceled);
        await Assert.ThrowsAnyAsync<OperationCanceledException>(() => early);

        // Cancelled while it waits behind a running call: it ends at once, the running one goes on.
        using (var gate = new Gate(trace.Add))
        {
            Task<Identity> running = device.IdentifyAsync();
            gate.WaitEntered();
            var waiting = new CancellationTokenSource();
            Task<byte[]> queued = device.PowerOnAsync(waiting.Token);
            waiting.Cancel();
            await Assert.ThrowsAnyAsync<OperationCanceledException>(() => queued);
            Assert.True(queued.IsCanceled);
            Assert.False(running.IsCompleted);
            gate.Release();
            await running;
        }
        using (trace)
        {
            Library.Trace = trace.Add;
            await device.IdentifyAsync();
        }
        // The rest of the first identification (its first line held the gate) and the second
        // one, and no power-on: the cancelled calls sent nothing.
        Assert.Equal(1, trace.Exchanges);
        Assert.Equal(17, trace.Lines.Count);
        Assert.DoesNotContain(trace.Lines, l => l.Text.Contains("CMD_LG_S2_ADS"));
    }

    // A call that has started cannot be stopped (the native exchange runs to its end), and its
    // task then ends as the call did: with its answer, or with its own failure and that
    // failure's delivery, never as cancelled, so that a card command that ran is not taken for
    // one that did not.
    [Theory]
    [InlineData(null, null, Delivery.Answered)]
    [InlineData("result=0x9004", typeof(DeviceRefusedException), Delivery.Answered)]
    [InlineData("bad_crc", typeof(NoAnswerException), Delivery.Accepted)]
    [InlineData("nak", typeof(NoAnswerException), Delivery.Rejected)]
    public async Task ACallCancelledWhileItRunsEndsAsTheCallDid(string? fault, Type? failure,
                                                                 Delivery delivery)
    {
        using var device = new Device(Sim.Port);
        device.PowerOn();
        if (fault != null) Sim.Fault(fault);
        var cancel = new CancellationTokenSource();
        Task<ApduResponse> running;
        using (var gate = new Gate())
        {
            running = device.ApduAsync(Sim.Echo(0x0A, 0x0B), cancel.Token);
            gate.WaitEntered();
            cancel.Cancel();
            Assert.False(running.IsCompleted);
            gate.Release();
            await ((Task)running).ContinueWith(_ => { }, TaskScheduler.Default);
        }
        Assert.False(running.IsCanceled);
        if (failure == null)
        {
            Assert.Equal(TaskStatus.RanToCompletion, running.Status);
            ApduResponse answer = await running;
            Assert.Equal(new byte[] { 0x0A, 0x0B }, answer.Data);
            Assert.Equal(0x9000, answer.Sw);
        }
        else
        {
            var e = await Assert.ThrowsAnyAsync<LgException>(() => running);
            Assert.IsType(failure, e);
            Delivery got = e is NoAnswerException n ? n.Delivery : ((DeviceRefusedException)e).Delivery;
            Assert.Equal(delivery, got);
        }
        // The key is in step again (a fresh one after a broken exchange) and the card still on.
        Assert.Equal(new byte[] { 1 }, device.Apdu(Sim.Echo(1)).Data);
        device.PowerOff();
    }

    // Calls queued from four threads at once run in the order they were queued: each echoes its
    // sequence number, and the trace shows the numbers in the order they went out.
    [Fact]
    public async Task QueuedCallsRunInTheOrderTheyWereMade()
    {
        using var device = new Device(Sim.Port);
        device.PowerOn();
        using var trace = new TraceRecorder();
        var queued = new List<(int Sequence, Task<ApduResponse> Call)>();
        var order = new object();
        int next = 0;
        var threads = Enumerable.Range(0, 4).Select(_ => new Thread(() =>
        {
            for (int i = 0; i < 25; ++i)
            {
                lock (order)
                {
                    int sequence = next++;
                    queued.Add((sequence, device.ApduAsync(Sim.Echo((byte)(sequence >> 8), (byte)sequence))));
                }
            }
        })).ToList();
        threads.ForEach(t => t.Start());
        threads.ForEach(t => t.Join());
        foreach (var (sequence, call) in queued)
        {
            ApduResponse r = await call;
            Assert.Equal(new[] { (byte)(sequence >> 8), (byte)sequence }, r.Data);
        }
        // The clear request of each APDU: action 4, length, then 80EE000002 and the number.
        var sent = new Regex("80EE000002([0-9A-F]{4})");
        List<int> went = trace.Lines.Where(l => l.Text.Contains("(Sin encriptar) -->"))
                             .Select(l => sent.Match(l.Text))
                             .Where(m => m.Success)
                             .Select(m => Convert.ToInt32(m.Groups[1].Value, 16))
                             .ToList();
        Assert.Equal(Enumerable.Range(0, 100), went);
        device.PowerOff();
    }

    // From inside the trace handler a blocking call is refused (it would wait for itself); an
    // async one is queued and runs once the traced exchange is over, on this device or another.
    [Fact]
    public async Task AnAsyncCallFromTheTraceHandlerRunsAfterTheExchange()
    {
        using var device = new Device(Sim.Port);
        using var other = new Device(Sim.Port2);
        device.Identify();
        Task<byte[]>? same = null;
        Task<Identity>? second = null;
        Library.Trace = line =>
        {
            if (same != null) return;
            same = device.PowerOnAsync();
            second = other.IdentifyAsync();
        };
        try
        {
            Assert.Equal(Sim.Identifier, device.Identify().Identifier);
        }
        finally
        {
            Library.Trace = null;
        }
        Assert.Equal(Sim.Atr, await same!);
        Assert.Equal(Sim.Identifier2, (await second!).Identifier);
        await device.PowerOffAsync();
    }

    [Fact]
    public async Task DisposeEndsTheQueuedCallsAfterTheRunningOne()
    {
        var device = new Device(Sim.Port);
        device.Identify();
        Task<Identity> running;
        Task[] queued;
        using (var gate = new Gate())
        {
            running = device.IdentifyAsync();
            gate.WaitEntered();
            queued = [device.PowerOnAsync(), device.ApduAsync(Sim.Select), device.GetTimestampAsync()];
            device.Dispose();
            foreach (Task call in queued)
            {
                var e = await Assert.ThrowsAsync<ObjectDisposedException>(() => call);
                Assert.StartsWith(Sim.Port + ": ", e.Message);
            }
            Assert.False(running.IsCompleted);
            gate.Release();
        }
        Assert.Equal(Sim.Identifier, (await running).Identifier);
        await Assert.ThrowsAsync<ObjectDisposedException>(() => device.IdentifyAsync());
        using var after = new Device(Sim.Port);
        after.Identify();  // the library goes on
    }

    [Fact]
    public async Task DisposeAsyncWaitsForTheRunningCall()
    {
        Task<Identity> running;
        ValueTask disposing;
        await using (var device = new Device(Sim.Port))
        {
            device.Identify();
            using var gate = new Gate();
            running = device.IdentifyAsync();
            gate.WaitEntered();
            Task<byte[]> queued = device.PowerOnAsync();
            disposing = device.DisposeAsync();
            await Assert.ThrowsAsync<ObjectDisposedException>(() => queued);
            Assert.False(disposing.IsCompleted);
            gate.Release();
            await disposing;
            Assert.True(running.IsCompleted);
        }  // and a second dispose, by the await using, is fine
        Assert.Equal(Sim.Identifier, (await running).Identifier);
    }
}
