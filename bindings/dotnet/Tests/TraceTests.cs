// The trace: the handler's lines with their port and without colours, a handler's exception told
// once, the ILogger, the trace file, and two devices whose lines each carry their own port.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using System.Threading.Tasks;
using Microsoft.Extensions.Logging;
using Xunit;

namespace Lgdriver.Tests;

public sealed class TraceTests
{
    [Theory]
    [InlineData(false)]
    [InlineData(true)]
    public async Task TheHandlerGetsEachLineWithItsPortAndWithoutColours(bool isAsync)
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        using var trace = new TraceRecorder();
        if (isAsync)
            await device.IdentifyAsync();
        else
            device.Identify();
        List<TraceLine> lines = trace.Lines;
        Assert.Equal(9, lines.Count);
        Assert.Equal("Abriendo " + Sim.Port, lines[0].Text);
        Assert.Equal("CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603", lines[1].Text);
        Assert.All(lines, l => Assert.Equal(Sim.Port, l.Port));
        Assert.All(lines, l => Assert.DoesNotContain('\u001b', l.Text));
        Assert.Equal(Sim.Port + " ACK LG Recibido", lines[3].ToString());
    }

    // What the library's own trace file drops: ESC '[' up to and including a byte from '@' to '~'.
    [Theory]
    [InlineData("\u001b[1;33mCMD --> 02\u001b[0m", "CMD --> 02")]
    [InlineData("a\u001b[31mb\u001b[mc", "abc")]
    [InlineData("plain", "plain")]
    [InlineData("esc \u001b alone", "esc \u001b alone")]
    [InlineData("cut off \u001b[1;3", "cut off ")]
    [InlineData("a\u001b[\u00f1;1mb", "ab")]  // a byte outside '@'..'~' is part of the sequence
    [InlineData("\u00f1\u001b[0m\u00f1", "\u00f1\u00f1")]
    public void ColourSequencesAreLeftOut(string line, string expected)
    {
        byte[] bytes = [.. System.Text.Encoding.UTF8.GetBytes(line), 0];
        IntPtr native = System.Runtime.InteropServices.Marshal.AllocHGlobal(bytes.Length);
        try
        {
            System.Runtime.InteropServices.Marshal.Copy(bytes, 0, native, bytes.Length);
            Assert.Equal(expected, NativeMethods.TraceText(native));
        }
        finally
        {
            System.Runtime.InteropServices.Marshal.FreeHGlobal(native);
        }
    }

    [Fact]
    public void AThrowingHandlerIsToldOnceAndStays()
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        TextWriter error = Console.Error;
        var told = new StringWriter();
        int calls = 0;
        try
        {
            Console.SetError(told);
            Library.Trace = line =>
            {
                ++calls;
                throw new InvalidDataException("handler fault");
            };
            device.Identify();
            device.Identify();
        }
        finally
        {
            Console.SetError(error);
            Library.Trace = null;
        }
        Assert.Equal(18, calls);
        Assert.Single(Regex.Matches(told.ToString(), "the trace handler threw"));
        Assert.Contains("InvalidDataException: handler fault", told.ToString());
    }

    // The handler runs inside an exchange, on its thread: a device operation there, on the
    // tracing device or another, would wait for that exchange. The library refuses it, and the
    // binding says so with InvalidOperationException, naming the refused call's port; the
    // exchange that traces goes on. KeepOpen touches no device and is fine there.
    [Fact]
    public void ADeviceCallFromInsideTheHandlerIsRefused()
    {
        using var device = new Device(Sim.Port);
        using var samePort = new Device(Sim.Port);
        using var other = new Device(Sim.Port2);
        device.Identify();
        other.Identify();
        var inside = new (string? Port, Action Call)[]
        {
            (Sim.Port, () => device.Identify()),
            (Sim.Port, () => samePort.PowerOn()),
            (Sim.Port2, () => other.GetTimestamp()),
            (Sim.Port2, () => other.Apdu(Sim.Select)),
            (null, () => other.KeepOpen = false),
        };
        var thrown = new Exception?[inside.Length];
        bool called = false;
        Library.Trace = line =>
        {
            if (called) return;
            called = true;
            for (int i = 0; i < inside.Length; ++i) thrown[i] = Record.Exception(inside[i].Call);
        };
        Identity identity;
        try
        {
            identity = device.Identify();
        }
        finally
        {
            Library.Trace = null;
        }
        Assert.Equal(Sim.Identifier, identity.Identifier);
        for (int i = 0; i < inside.Length; ++i)
        {
            if (inside[i].Port == null)
            {
                Assert.Null(thrown[i]);
                continue;
            }
            var refused = Assert.IsType<InvalidOperationException>(thrown[i]);
            Assert.Equal(inside[i].Port + ": A device operation was started from inside the " +
                             "trace handler, which runs inside another one: it would wait for " +
                             "itself.",
                         refused.Message);
        }
        Assert.Equal(Sim.Identifier2, other.Identify().Identifier);  // both go on
        Assert.Equal(Sim.Identifier, samePort.Identify().Identifier);
    }

    private sealed class ThrowingLogger : ILogger
    {
        public int Calls;

        public IDisposable? BeginScope<TState>(TState state) where TState : notnull => null;

        public bool IsEnabled(LogLevel logLevel) => true;

        public void Log<TState>(LogLevel logLevel, EventId eventId, TState state, Exception? exception,
                                Func<TState, Exception?, string> formatter)
        {
            ++Calls;
            throw new InvalidOperationException("logger fault");
        }
    }

    // A logger that throws is told once as well, and the handler beside it still gets every line.
    [Fact]
    public void AThrowingLoggerIsToldOnceAndTheHandlerStillGetsItsLines()
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        TextWriter error = Console.Error;
        var told = new StringWriter();
        var logger = new ThrowingLogger();
        var lines = new List<TraceLine>();
        try
        {
            Console.SetError(told);
            Library.Logger = logger;
            Library.Trace = lines.Add;
            device.Identify();
        }
        finally
        {
            Console.SetError(error);
            Library.Trace = null;
            Library.Logger = null;
        }
        Assert.Equal(9, logger.Calls);
        Assert.Equal(9, lines.Count);
        Assert.Single(Regex.Matches(told.ToString(), "the trace logger threw"));
    }

    private sealed class Entry
    {
        public LogLevel Level;
        public EventId Event;
        public string Message = "";
        public Dictionary<string, object?> Values = new();
    }

    private sealed class ListLogger(LogLevel minimum) : ILogger
    {
        public readonly List<Entry> Entries = new();

        public IDisposable? BeginScope<TState>(TState state) where TState : notnull => null;

        public bool IsEnabled(LogLevel logLevel) => logLevel >= minimum;

        public void Log<TState>(LogLevel logLevel, EventId eventId, TState state, Exception? exception,
                                Func<TState, Exception?, string> formatter)
        {
            var values = new Dictionary<string, object?>();
            if (state is IEnumerable<KeyValuePair<string, object?>> pairs)
                foreach (var pair in pairs) values[pair.Key] = pair.Value;
            lock (Entries)
                Entries.Add(new Entry { Level = logLevel, Event = eventId,
                                        Message = formatter(state, exception), Values = values });
        }
    }

    [Fact]
    public void TheLoggerGetsEachLineWithThePortAsAValue()
    {
        using var device = new Device(Sim.Port);
        device.Identify();
        var logger = new ListLogger(LogLevel.Trace);
        var lines = new List<TraceLine>();
        try
        {
            Library.Logger = logger;
            Library.Trace = lines.Add;  // both take every line
            device.Identify();
        }
        finally
        {
            Library.Logger = null;
            Library.Trace = null;
        }
        Assert.Equal(9, logger.Entries.Count);
        Assert.Equal(9, lines.Count);
        Entry ack = logger.Entries[3];
        Assert.Equal(LogLevel.Trace, ack.Level);
        Assert.Equal(1, ack.Event.Id);
        Assert.Equal(Sim.Port + " ACK LG Recibido", ack.Message);
        Assert.Equal(Sim.Port, ack.Values["Port"]);
        Assert.Equal("ACK LG Recibido", ack.Values["Line"]);
        Assert.Equal("{Port} {Line}", ack.Values["{OriginalFormat}"]);
        Assert.DoesNotContain('\u001b', logger.Entries[1].Message);

        // A logger whose level is off is asked, and given nothing.
        var quiet = new ListLogger(LogLevel.Information);
        Library.Logger = quiet;
        try
        {
            device.Identify();
        }
        finally
        {
            Library.Logger = null;
        }
        Assert.Empty(quiet.Entries);
    }

    [Fact]
    public void TheTraceFileHasTimeThreadAndPortOnEachLine()
    {
        string dir = Directory.CreateTempSubdirectory("lgdriver-dotnet-").FullName;
        string path = Path.Combine(dir, "trace.log");
        try
        {
            using (var device = new Device(Sim.Port))
            {
                device.Identify();
                Library.SetTraceFile(path);
                device.Identify();
                var missing = Assert.Throws<IOException>(
                    () => Library.SetTraceFile(Path.Combine(dir, "missing", "trace.log")));
                Assert.EndsWith(": No such file or directory", missing.Message);
                Library.SetTraceFile(null);
                device.Identify();  // nowhere again: no handler, no file
            }
            string[] lines = File.ReadAllLines(path);
            Assert.Equal(9, lines.Length);
            var head = new Regex(@"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d \d+ (\S+) (.*)$");
            Assert.All(lines, l => Assert.Equal(Sim.Port, head.Match(l).Groups[1].Value));
            Assert.Equal("CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603",
                         head.Match(lines[1]).Groups[2].Value);
        }
        finally
        {
            Library.SetTraceFile(null);
            Directory.Delete(dir, true);
        }
    }

    // Two devices driven at once, async and blocking from several threads: each exchange's lines,
    // from its "Abriendo PORT" on, carry the port of its own device.
    [Fact]
    public async Task TwoDevicesEachLineCarriesItsDevicesPort()
    {
        using var first = new Device(Sim.Port);
        using var second = new Device(Sim.Port2);
        Assert.Equal(Sim.Atr, first.PowerOn());
        Assert.Equal(Sim.Atr2, second.PowerOn());
        using var trace = new TraceRecorder();
        var calls = new List<Task<ApduResponse>>();
        for (int i = 0; i < 50; ++i)
        {
            calls.Add(first.ApduAsync(Sim.Echo(1, (byte)i)));
            calls.Add(second.ApduAsync(Sim.Echo(2, (byte)i)));
        }
        Task blocking = Task.Run(() =>
        {
            for (int i = 0; i < 20; ++i) Assert.Equal(Sim.Identifier2, second.Identify().Identifier);
        });
        for (int i = 0; i < calls.Count; ++i)
            Assert.Equal(new byte[] { (byte)(i % 2 + 1), (byte)(i / 2) }, (await calls[i]).Data);
        await blocking;
        // The two devices' exchanges run at the same time: the lines of their threads interleave,
        // and each exchange's lines, from its "Abriendo PORT" on, carry its own device's port.
        var opened = new Dictionary<int, string>();
        int opens = 0;
        foreach (var (thread, line) in trace.LinesWithThreads)
        {
            if (line.Text.StartsWith("Abriendo "))
            {
                opened[thread] = line.Text["Abriendo ".Length..];
                ++opens;
            }
            Assert.True(line.Port == Sim.Port || line.Port == Sim.Port2, "a port: " + line);
            if (opened.TryGetValue(thread, out string? mine)) Assert.Equal(mine, line.Port);
        }
        Assert.Equal(120, opens);
        Assert.Equal(Sim.Identifier, (await first.IdentifyAsync()).Identifier);
        first.PowerOff();
        second.PowerOff();
    }
}
