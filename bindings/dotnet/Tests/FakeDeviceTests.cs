// A host's code written against IDevice runs on a Device and on a fake of the host's own, which
// plays the device's answers and failures without a device or the native library.
using System;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace Lgdriver.Tests;

public sealed class FakeDeviceTests
{
    // What a host might write: reads the card's balance, and says what to do when it cannot.
    private static async Task<string> Balance(IDevice reader)
    {
        try
        {
            await reader.PowerOnAsync();
            var (data, sw) = await reader.ApduAsync(Sim.Echo(0x00, 0x64));
            return sw == 0x9000 ? "balance " + (data[0] << 8 | data[1]) : "card said " + sw.ToString("X4");
        }
        catch (NoAnswerException e) when (e.Delivery >= Delivery.Unconfirmed)
        {
            return "read the card again: " + e.Failure;
        }
    }

    private sealed class FakeReader(Exception? failure) : IDevice
    {
        public string Port => "COM9";
        public int Generation => 2;
        public bool KeepOpen { get; set; }
        public PortStatistics Statistics =>
            new("COM9", null, 0, 0, 0, 0, 0, null, TimeSpan.Zero, null, null, Failure.None);
        public Identity Identify() => new(new byte[8], new byte[8], "1.2R3", new byte[] { 12, 3 }, 0x0102, 3, 2);
        public byte[] GetTimestamp() => new byte[7];
        public byte[] InitWorkingKey() => new byte[3];
        public byte[] PowerOn() => Sim.Atr;
        public byte[] WarmReset() => Sim.Atr;
        public byte[] ColdReset(uint parameter = 0) => Sim.Atr;
        public void PowerOff() { }
        public ApduResponse Apdu(byte[] apdu) =>
            failure != null ? throw failure : new ApduResponse(apdu[5..], 0x9000);
        public Task<Identity> IdentifyAsync(CancellationToken ct = default) => Task.FromResult(Identify());
        public Task<byte[]> GetTimestampAsync(CancellationToken ct = default) => Task.FromResult(GetTimestamp());
        public Task<byte[]> InitWorkingKeyAsync(CancellationToken ct = default) => Task.FromResult(InitWorkingKey());
        public Task<byte[]> PowerOnAsync(CancellationToken ct = default) => Task.FromResult(PowerOn());
        public Task<byte[]> WarmResetAsync(CancellationToken ct = default) => Task.FromResult(WarmReset());
        public Task<byte[]> ColdResetAsync(uint parameter = 0, CancellationToken ct = default) =>
            Task.FromResult(ColdReset(parameter));
        public Task PowerOffAsync(CancellationToken ct = default) => Task.CompletedTask;
        public Task<ApduResponse> ApduAsync(ReadOnlyMemory<byte> apdu, CancellationToken ct = default) =>
            Task.Run(() => Apdu(apdu.ToArray()));
        public void Dispose() { }
        public ValueTask DisposeAsync() => default;
    }

    [Fact]
    public async Task HostCodeRunsOnADeviceAndOnAFake()
    {
        await using (IDevice device = new Device(Sim.Port))
        {
            Assert.Equal("balance 100", await Balance(device));
            await device.PowerOffAsync();
        }
        Assert.Equal("balance 100", await Balance(new FakeReader(null)));
        var lost = new NoAnswerException("Error - No se recibio la aceptacion del LG", 0, "", 5,
                                         true, Delivery.Unconfirmed, "COM9", Failure.NoAcceptance);
        Assert.Equal("read the card again: NoAcceptance", await Balance(new FakeReader(lost)));
        Assert.Equal("COM9: No usable answer from the device: Error - No se recibio la aceptacion " +
                         "del LG [no acceptance byte (ACK or NAK) within 1 s; Delivery.Unconfirmed]",
                     lost.Message);
    }
}
