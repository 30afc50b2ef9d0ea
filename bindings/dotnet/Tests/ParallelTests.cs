// Devices on different ports side by side: their exchanges (and the async queues of their
// Devices) run at the same time, and the trace handler gets every line, one at a time.
using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Lgdriver.Tests;

public sealed class ParallelTests
{
    // lgsim holds the first device's answer after its ACK (delay_ms, well inside the library's
    // one second); the second device's call starts after that ACK and must end while the first
    // is still waiting. Were every exchange of the process under one lock, or the queues of the
    // two Devices one queue, it could only end after it.
    [Theory]
    [InlineData(true)]
    [InlineData(false)]
    public async Task ADeviceAnswersWhileAnotherWaitsForItsAnswer(bool isAsync)
    {
        using var first = new Device(Sim.Port);
        using var second = new Device(Sim.Port2);
        first.Identify();
        second.Identify();
        var acknowledged = new ManualResetEventSlim(false);
        Library.Trace = line =>
        {
            if (line.Port == Sim.Port && line.Text == "ACK LG Recibido") acknowledged.Set();
        };
        try
        {
            Sim.Fault("delay_ms=700", 1);
            Task<Identity> held = isAsync ? first.IdentifyAsync() : Task.Run(first.Identify);
            Assert.True(acknowledged.Wait(TimeSpan.FromSeconds(10)), "the first device's ACK");
            Identity other = isAsync ? await second.IdentifyAsync() : second.Identify();
            Assert.False(held.IsCompleted, "the first call ended before the second");
            Assert.Equal(Sim.Identifier2, other.Identifier);
            Assert.Equal(Sim.Identifier, (await held).Identifier);
        }
        finally
        {
            Library.Trace = null;
        }
    }

    // Two devices, each from two threads: the handler is never called twice at once, and no
    // line is lost or given another device's port.
    [Fact]
    public void TheHandlerGetsEveryLineOfSeveralDevicesOneAtATime()
    {
        using var first = new Device(Sim.Port);
        using var second = new Device(Sim.Port2);
        first.Identify();
        second.Identify();
        var lines = new Dictionary<string, int>();
        int inside = 0, mostInside = 0;
        Library.Trace = line =>
        {
            int now = Interlocked.Increment(ref inside);
            if (now > mostInside) mostInside = now;  // only ever raised by one caller at a time
            lines.TryGetValue(line.Port, out int n);
            lines[line.Port] = n + 1;  // no lock: the library calls one line at a time
            Interlocked.Decrement(ref inside);
        };
        try
        {
            var threads = new List<Thread>();
            foreach (Device device in new[] { first, second, first, second })
            {
                var thread = new Thread(() =>
                {
                    for (int i = 0; i < 15; ++i) device.Identify();
                });
                threads.Add(thread);
                thread.Start();
            }
            threads.ForEach(t => t.Join());
        }
        finally
        {
            Library.Trace = null;
        }
        // Nine lines an identification, each with its own device's port.
        Assert.Equal(new Dictionary<string, int> { [Sim.Port] = 9 * 30, [Sim.Port2] = 9 * 30 },
                     lines);
        Assert.Equal(1, mostInside);
    }
}
