// The lgsims the tests talk to, as tests/capi/run_with_lgsim.sh started them: their ports and
// fault FIFOs come in LG_PORT, LG_CONTROL, LG_PORT2 and LG_CONTROL2 (run-dotnet-tests.sh).
using System;
using System.Collections.Generic;
using System.IO;
using System.Threading;
using Xunit;

// One Library.Trace for the process, one device line: the tests run one at a time.
[assembly: CollectionBehavior(DisableTestParallelization = true)]

namespace Lgdriver.Tests;

internal static class Sim
{
    public static readonly byte[] Identifier = Convert.FromHexString("4C4753494D000001");
    public static readonly byte[] Identifier2 = Convert.FromHexString("4C4753494D000002");
    public static readonly byte[] SamId = Convert.FromHexString("53414D0000000001");
    public static readonly byte[] Atr = Convert.FromHexString("3B084C4753494D303031");
    public static readonly byte[] Atr2 = Convert.FromHexString("3B084C4753494D303032");
    public static readonly byte[] Stamp = Convert.FromHexString("20261213101112");
    public static readonly byte[] Select = Convert.FromHexString("00A4040007F04C4753494D01");

    public static string Port => Need("LG_PORT");
    public static string Port2 => Need("LG_PORT2");

    // The fault lgsim applies to its next exchange.
    public static void Fault(string fault, int which = 1)
    {
        File.WriteAllText(Need(which == 1 ? "LG_CONTROL" : "LG_CONTROL2"), fault + "\n");
    }

    // An ECHO APDU whose data is `data`: the card sends it back.
    public static byte[] Echo(params byte[] data)
    {
        var apdu = new byte[5 + data.Length];
        apdu[0] = 0x80;
        apdu[1] = 0xEE;
        apdu[4] = (byte)data.Length;
        data.CopyTo(apdu, 5);
        return apdu;
    }

    // Whether this process has the port open now: one of its descriptors leads to the port's
    // device.
    public static bool Holds(string port)
    {
        string device = File.ResolveLinkTarget(port, returnFinalTarget: true)?.FullName ?? port;
        foreach (string fd in Directory.GetFileSystemEntries("/proc/self/fd"))
        {
            try
            {
                if (File.ResolveLinkTarget(fd, returnFinalTarget: false)?.FullName == device)
                    return true;
            }
            catch (IOException)
            {
                // the listing's own descriptor, closed already
            }
        }
        return false;
    }

    private static string Need(string name)
    {
        string? value = Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(value))
            throw new InvalidOperationException(
                name + " is not set: run the tests through bindings/dotnet/run-dotnet-tests.sh " +
                "(CTest's dotnet.xunit_against_lgsim does), which starts lgsim.");
        return value;
    }
}

// Collects the trace while a test runs and gives the standard destination back afterwards.
internal sealed class TraceRecorder : IDisposable
{
    private readonly List<TraceLine> lines = new();
    private readonly List<int> threads = new();

    public TraceRecorder(bool install = true)
    {
        if (install) Library.Trace = Add;
    }

    public void Add(TraceLine line)
    {
        lock (lines)
        {
            lines.Add(line);
            threads.Add(Environment.CurrentManagedThreadId);
        }
    }

    // Each line with the managed thread that ran its exchange.
    public List<(int Thread, TraceLine Line)> LinesWithThreads
    {
        get
        {
            lock (lines)
            {
                var both = new List<(int, TraceLine)>();
                for (int i = 0; i < lines.Count; ++i) both.Add((threads[i], lines[i]));
                return both;
            }
        }
    }

    public List<TraceLine> Lines
    {
        get
        {
            lock (lines) return new List<TraceLine>(lines);
        }
    }

    public int Exchanges => Lines.FindAll(l => l.Text.StartsWith("Abriendo ")).Count;

    public void Dispose()
    {
        Library.Trace = null;
        Library.Logger = null;
    }
}

// Holds the exchange that is running on the Device's own thread inside the trace, at its first
// line, until Release: what is queued behind it stays queued meanwhile, for as long as a test
// needs, with no timing involved. The later lines go to `then`. (Library.Trace must not be set
// while the gate holds: the setter waits for the handler that is running.)
internal sealed class Gate : IDisposable
{
    private readonly ManualResetEventSlim entered = new(false);
    private readonly ManualResetEventSlim open = new(false);
    private int armed = 1;

    public Gate(Action<TraceLine>? then = null)
    {
        Library.Trace = line =>
        {
            if (Interlocked.Exchange(ref armed, 0) == 1)
            {
                entered.Set();
                open.Wait(TimeSpan.FromSeconds(20));
            }
            else
            {
                then?.Invoke(line);
            }
        };
    }

    public void WaitEntered()
    {
        Assert.True(entered.Wait(TimeSpan.FromSeconds(10)), "the first call started");
    }

    public void Release() => open.Set();

    public void Dispose()
    {
        open.Set();
        Library.Trace = null;
    }
}

// The process's standard output as the native library writes it: file descriptor 1, which
// Console.Out does not see.
internal static class NativeOutput
{
    // Whatever was written on descriptor 1 while `step` ran.
    public static string Capture(Action step)
    {
        string path = Path.GetTempFileName();
        int saved = -1;
        try
        {
            Flush(IntPtr.Zero);
            saved = Dup(1);
            Assert.True(saved >= 0, "dup(1)");
            using (var file = new FileStream(path, FileMode.Truncate, FileAccess.Write))
            {
                Assert.True(Dup2((int)file.SafeFileHandle.DangerousGetHandle(), 1) == 1, "dup2");
                try
                {
                    step();
                }
                finally
                {
                    Flush(IntPtr.Zero);  // what the C library still holds goes to the file
                    Dup2(saved, 1);
                }
            }
            return File.ReadAllText(path);
        }
        finally
        {
            if (saved >= 0) Close(saved);
            File.Delete(path);
        }
    }

    [System.Runtime.InteropServices.DllImport("libc", EntryPoint = "dup")]
    private static extern int Dup(int fd);

    [System.Runtime.InteropServices.DllImport("libc", EntryPoint = "dup2")]
    private static extern int Dup2(int from, int to);

    [System.Runtime.InteropServices.DllImport("libc", EntryPoint = "close")]
    private static extern int Close(int fd);

    [System.Runtime.InteropServices.DllImport("libc", EntryPoint = "fflush")]
    private static extern int Flush(IntPtr stream);
}
